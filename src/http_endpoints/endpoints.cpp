#include "http_endpoints.hpp"

#include "error.hpp"

namespace quarn::http_endpoints {

namespace {
[[noreturn]] void not_available() { throw Error(500, "Endpoint not available yet"); }
}  // namespace

Json create_item(const std::string&, PayloadWrapper<CreateItem>&&, const CliOptions&,
                 InitializedDatabases&) {
  not_available();
}
Json get_item(const std::string&, PayloadWrapper<std::string>&&, InitializedDatabases&) {
  not_available();
}
Json bulk(const std::string&, PayloadWrapper<Bulk>&&, const CliOptions&, InitializedDatabases&) {
  not_available();
}
Json update_item(const std::string&, PayloadWrapper<UpdateItem>&&, InitializedDatabases&) {
  not_available();
}
Json delete_item(const std::string&, PayloadWrapper<std::string>&&, InitializedDatabases&) {
  not_available();
}
Json search(const std::string&, PayloadWrapper<Search>&&, InitializedDatabases&) {
  not_available();
}
Json get_edges(const std::string&, PayloadWrapper<GetEdges>&&, InitializedDatabases&) {
  not_available();
}
Json create_edge(const std::string&, PayloadWrapper<CreateEdge>&&, InitializedDatabases&) {
  not_available();
}
Json upload_file(const std::string&, std::string&&, const std::string&, std::string&&,
                 InitializedDatabases&) {
  not_available();
}
std::string get_file(const std::string&, PayloadWrapper<GetFile>&&, InitializedDatabases&) {
  not_available();
}

}  // namespace quarn::http_endpoints
