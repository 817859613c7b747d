// The trigger that runs before an item is created.
//
// Items of type ItemPropertySchema declare the schema. Before such an item is stored, its
// declaration is checked (itemType and propertyName texts, valueType spelled exactly as one of
// the five type names, propertyName a valid property name) and every earlier declaration of the
// same (itemType, propertyName) pair is hard-deleted, so that the new item replaces them. Other
// item types pass untouched. Deletions already made stay in the transaction if a later step
// fails; the caller's rollback undoes them.
//
// Thread-safety: as the transaction it runs on (one thread at a time).
#pragma once

#include "requests.hpp"
#include "sql/connection.hpp"

namespace quarn::item_store {

// Throws Error 400 ("JSON formatting error ..." or the property-name rule) or the storage
// failure.
void trigger_before_item_create(sql::Transaction& tx, const CreateItem& item);

}  // namespace quarn::item_store
