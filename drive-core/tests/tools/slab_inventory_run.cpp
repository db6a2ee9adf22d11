// One Slab Inventory run in a process of its own, for tests that kill a run
// part-way: slab_inventory_run ROOT BASE_URL CA_FILE CONNECTION runs the
// connector of company "c1" with its data folder under ROOT. Exit code 0
// after a run that succeeded, 1 (with the error on standard error) after
// one that failed, 2 for wrong arguments.
#include <cstdio>

#include "connectors/world.hpp"
#include "paths.hpp"
#include "taglio/connector.hpp"

int main(int argc, char** argv) {
  using namespace drive_core;
  if (argc != 5) {
    std::fprintf(stderr, "usage: slab_inventory_run ROOT BASE_URL CA_FILE CONNECTION\n");
    return 2;
  }
  connectors::ConnectorWorld world{.paths = Paths::under(argv[1]), .ca_file = std::filesystem::path(argv[3])};
  taglio::TaglioConnector connector(argv[2], "tok", "c1", argv[4], world);
  auto counts = connector.sync();
  if (!counts) {
    std::fprintf(stderr, "%s\n", counts.error().chain().c_str());
    return 1;
  }
  return 0;
}
