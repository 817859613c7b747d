// The API document, as the server serves it, against the code it describes: its operations are
// those of the route table, read from api::route_table() (a route added without its
// description fails here), each data route has its body limit, and its failure codes are the
// classes of error.cpp.
#include "openapi_document.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "command_line_interface.hpp"
#include "error.hpp"
#include "json.hpp"
#include "version.hpp"

namespace quarn {
namespace {

using api::Route;
using transport::BodyForm;
using transport::Link;

Json document() {
  return Json::parse(openapi_json());
}

// "POST /v3/{}/upload_file/{}/{}": the method and the path with its parameters unnamed, which
// are the document's to name.
std::string shape(std::string method, const std::string& path) {
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string text = method + " ";
  bool in_parameter = false;
  for (char c : path) {
    if (c == '{') text += "{}";
    if (c == '{' || c == '}') {
      in_parameter = c == '{';
    } else if (!in_parameter) {
      text += c;
    }
  }
  return text;
}

// What a link of the table answers; nothing for the links that answer whatever the path (the
// barrier, the pre-flight answer, the catch-all 404).
std::optional<std::string> operation_of(const Route& route) {
  switch (route.kind) {
    case Link::Version:
      return "GET /version";
    case Link::ApiDocument:
      return "GET /openapi.json";
    case Link::Health:
      return "GET /health";
    case Link::Data: {
      // The body form as api::Service gives it to the chain: a raw route takes two segments more.
      const bool raw = route.json == nullptr && route.raw_form == BodyForm::Raw;
      return "POST /v3/{}/" + std::string(route.name) + (raw ? "/{}/{}" : "");
    }
    // The console's page and files are for a browser, not operations of the API.
    case Link::Console:
    case Link::Barrier:
    case Link::Preflight:
    case Link::NotFound:
      return std::nullopt;
  }
  ADD_FAILURE() << "A link of kind " << route.kind << " that this test does not know";
  return std::nullopt;
}

// Every operation of the document by its shape.
std::map<std::string, Json> described_operations() {
  static const std::set<std::string> kMethods = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
  const Json paths = document().at("paths");
  std::map<std::string, Json> operations;
  for (const auto& [path, item] : paths.items()) {
    for (const auto& [method, operation] : item.items()) {
      if (kMethods.contains(method)) operations.emplace(shape(method, path), operation);
    }
  }
  return operations;
}

TEST(OpenApiDocument, DescribesEveryRouteOfTheTableAndNothingElse) {
  EXPECT_EQ(document().at("openapi"), "3.1.0");
  std::set<std::string> routes;
  for (const Route& route : api::route_table()) {
    if (std::optional<std::string> operation = operation_of(route)) routes.insert(*operation);
  }
  const std::map<std::string, Json> described = described_operations();
  for (const std::string& route : routes) {
    EXPECT_TRUE(described.contains(route))
        << route << " is a route of src/api/routes.cpp that docs/openapi.yaml does not describe";
  }
  for (const auto& [operation, description] : described) {
    EXPECT_TRUE(routes.contains(operation))
        << operation << " is described in docs/openapi.yaml but no route answers it";
  }
}

TEST(OpenApiDocument, GivesEachDataRouteItsBodyLimit) {
  const std::map<std::string, Json> described = described_operations();
  const CliOptions defaults;
  for (const Route& route : api::route_table()) {
    if (route.kind != Link::Data) continue;
    const auto operation = described.find(*operation_of(route));
    if (operation == described.end()) continue;  // the test above names it
    const std::uint64_t limit = route.limit_option ? defaults.*route.limit_option : route.limit;
    EXPECT_EQ(operation->second.value("x-body-limit", Json()), limit) << operation->first;
  }
}

TEST(OpenApiDocument, NamesEveryFailureClassAndStatus) {
  const Json schemas = document().at("components").at("schemas");
  std::vector<std::string> codes;
  std::set<unsigned> statuses;
  for (const ErrorClass& error_class : error_classes()) {
    codes.emplace_back(error_class.name);
    statuses.insert(error_class.status);
  }
  EXPECT_EQ(schemas.at("FailureCode").at("enum").get<std::vector<std::string>>(), codes);
  EXPECT_EQ(schemas.at("Failure")
                .at("properties")
                .at("error")
                .at("properties")
                .at("status")
                .at("enum")
                .get<std::set<unsigned>>(),
            statuses);
}

TEST(OpenApiDocument, IsOfThePackagesVersion) {
  EXPECT_EQ(document().at("info").at("version"),
            Json::parse(get_project_version()).at("package_version"));
}

}  // namespace
}  // namespace quarn
