// The node table's writes (rows, record pages, change pages) and the
// cursor's read, each under the store's lock with statements prepared per
// call.
#include "cache/node_table.hpp"

#include "cache/sql_steps.hpp"

namespace drive_core::cache {

namespace {

constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes "
    "(path, name, node_type, entity_type, entity_id, etag, size, mime_type, updated_at, json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(path) DO UPDATE SET "
    "name=excluded.name, node_type=excluded.node_type, entity_type=excluded.entity_type, "
    "entity_id=excluded.entity_id, etag=excluded.etag, size=excluded.size, "
    "mime_type=excluded.mime_type, updated_at=excluded.updated_at, json=excluded.json "
    // A row that would stay as it is is not written again: a listing or a
    // change page that brings nothing new then changes no page of the file,
    // and its commit has nothing to flush.
    "WHERE json IS NOT excluded.json OR name IS NOT excluded.name OR node_type IS NOT excluded.node_type "
    "OR entity_type IS NOT excluded.entity_type OR entity_id IS NOT excluded.entity_id "
    "OR etag IS NOT excluded.etag OR size IS NOT excluded.size OR mime_type IS NOT excluded.mime_type "
    "OR updated_at IS NOT excluded.updated_at";

constexpr std::string_view kSetCursor = "INSERT OR REPLACE INTO sync_state (key, value) VALUES ('cursor', ?1)";

// Binds one row of kUpsertNode. `node` is a NodeColumns or a service
// record: both carry the optional columns under the same names. Every text
// is borrowed: the callers run the statement and reset it before any of
// them goes.
template <class Node>
Result<void> bind_columns(Statement& stmt, std::string_view path, std::string_view name, std::string_view type,
                          const Node& node, std::string_view json_text) {
  constexpr auto kBorrowed = Statement::Text::Borrowed;
  DRIVE_TRY(stmt.bind_text(1, path, kBorrowed));
  DRIVE_TRY(stmt.bind_text(2, name, kBorrowed));
  DRIVE_TRY(stmt.bind_text(3, type, kBorrowed));
  DRIVE_TRY(stmt.bind_optional_text(4, node.entity_type, kBorrowed));
  DRIVE_TRY(stmt.bind_optional_text(5, node.entity_id, kBorrowed));
  DRIVE_TRY(stmt.bind_optional_text(6, node.etag, kBorrowed));
  if (node.size) {
    DRIVE_TRY(stmt.bind_int64(7, *node.size));
  } else {
    DRIVE_TRY(stmt.bind_null(7));
  }
  DRIVE_TRY(stmt.bind_optional_text(8, node.mime_type, kBorrowed));
  DRIVE_TRY(stmt.bind_optional_text(9, node.updated_at, kBorrowed));
  DRIVE_TRY(stmt.bind_text(10, json_text, kBorrowed));
  return {};
}

Result<void> bind_node(Statement& stmt, std::string_view path, std::string_view json_text, const NodeColumns& node) {
  // An empty literal, not a default view: SQLite binds a null pointer as NULL.
  const auto text_or_empty = [](const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view("");
  };
  return bind_columns(stmt, path, text_or_empty(node.name), text_or_empty(node.type), node, json_text);
}

// A service record's row: its columns straight from the record, which are
// exactly what read_node_columns() finds in the record's to_json() text.
Result<void> bind_record(Statement& stmt, const api::DriveNode& node, std::string_view json_text) {
  return bind_columns(stmt, node.path, node.name, node.type, node, json_text);
}

// Writes the records in order with `stmt` (kUpsertNode), each under its
// own path with the text of DriveNode::to_json, taken from `texts` when
// given; stops at the first failure.
Result<void> write_records(Statement& stmt, const std::vector<api::DriveNode>& nodes,
                           const std::vector<std::string>* texts = nullptr) {
  const bool made = texts != nullptr && texts->size() == nodes.size();
  std::string json;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!made) DRIVE_TRY_ASSIGN(json, nodes[i].to_json());
    DRIVE_TRY(bind_record(stmt, nodes[i], made ? (*texts)[i] : json));
    DRIVE_TRY(stmt.run());
    stmt.reset();
  }
  return {};
}

Result<void> write_records(StoreConnection& connection, const std::vector<api::DriveNode>& nodes) {
  DRIVE_TRY_DECLARE(auto stmt, connection.prepare(kUpsertNode));
  return write_records(stmt, nodes);
}

Result<void> write_cursor(StoreConnection& connection, std::string_view cursor) {
  DRIVE_TRY_DECLARE(auto stmt, connection.prepare(kSetCursor));
  DRIVE_TRY(stmt.bind_text(1, cursor));
  return stmt.run();
}

// Writes the rows in order with one statement; stops at the first failure.
Result<void> write_nodes(StoreConnection& connection, const std::vector<std::pair<std::string, std::string>>& nodes,
                         const std::vector<NodeColumns>& parsed) {
  DRIVE_TRY_DECLARE(auto stmt, connection.prepare(kUpsertNode));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    DRIVE_TRY(bind_node(stmt, nodes[i].first, nodes[i].second, parsed[i]));
    DRIVE_TRY(stmt.run());
    stmt.reset();
  }
  return {};
}

}  // namespace

Result<void> NodeTable::upsert_node(std::string_view path, std::string_view json_text) {
  DRIVE_TRY_DECLARE(auto node, read_node_columns(json_text));

  const auto lock = connection_.lock();
  ++node_writes_;
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kUpsertNode));
  DRIVE_TRY(bind_node(stmt, path, json_text, node));
  return stmt.run();
}

Result<void> NodeTable::upsert_nodes(const std::vector<std::pair<std::string, std::string>>& nodes) {
  // Parse outside the lock; the rows before the first text that does not
  // parse are still written, as one upsert_node() after another would.
  std::vector<NodeColumns> parsed;
  parsed.reserve(nodes.size());
  std::optional<Error> parse_failure;
  for (const auto& [path, text] : nodes) {
    auto node = read_node_columns(text);
    if (!node) {
      parse_failure = std::move(node.error());
      break;
    }
    parsed.push_back(std::move(*node));
  }
  DRIVE_TRY(write_page(nodes, parsed));
  if (parse_failure) return std::unexpected(std::move(*parse_failure));
  return {};
}

template <typename Write>
Result<void> NodeTable::write_transaction(Write&& write) {
  const auto lock = connection_.lock();
  ++node_writes_;
  return connection_.keeping_what_is_written(write);
}

Result<void> NodeTable::upsert_node_records(const std::vector<api::DriveNode>& nodes) {
  if (nodes.empty()) return {};
  return write_transaction([&] { return write_records(connection_, nodes); });
}

Result<void> NodeTable::write_record_held(const api::DriveNode& node) {
  ++node_writes_;
  return write_records(connection_, std::vector<api::DriveNode>{node});
}

Result<void> NodeTable::apply_change_page(const ChangePageWrite& page) {
  if (page.nodes->empty() && !page.cursor) return {};
  return write_transaction([&]() -> Result<void> {
    DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kUpsertNode));
    DRIVE_TRY(write_records(stmt, *page.nodes, page.texts));
    if (page.cursor) DRIVE_TRY(write_cursor(connection_, *page.cursor));
    return {};
  });
}

Result<void> NodeTable::apply_change_pages(const std::vector<ChangePageWrite>& pages) {
  if (pages.size() == 1) return apply_change_page(pages.front());
  std::size_t rows = 0;
  for (const ChangePageWrite& page : pages) rows += page.nodes->size() + (page.cursor ? 1 : 0);
  if (rows == 0) return {};
  {
    const auto lock = connection_.lock();
    ++node_writes_;
    Result<void> written = connection_.all_or_nothing([&]() -> Result<void> {
      DRIVE_TRY_DECLARE(auto stmt, connection_.prepare(kUpsertNode));
      for (const ChangePageWrite& page : pages) {
        DRIVE_TRY(write_records(stmt, *page.nodes, page.texts));
        if (page.cursor) DRIVE_TRY(write_cursor(connection_, *page.cursor));
      }
      return {};
    });
    if (written) return {};
  }
  // Nothing of the group was kept: the pages one commit each, which stop
  // where row-by-row writes would (a group that could not begin fails at
  // the first page's begin as well).
  for (const ChangePageWrite& page : pages) DRIVE_TRY(apply_change_page(page));
  return {};
}

Result<void> NodeTable::write_page(const std::vector<std::pair<std::string, std::string>>& rows,
                                   const std::vector<NodeColumns>& columns) {
  if (columns.empty()) return {};
  return write_transaction([&] { return write_nodes(connection_, rows, columns); });
}

Result<std::optional<std::string>> NodeTable::get_cursor() {
  const auto lock = connection_.lock();
  DRIVE_TRY_DECLARE(auto stmt, connection_.prepare("SELECT value FROM sync_state WHERE key = 'cursor'"));
  DRIVE_TRY_DECLARE(auto row, stmt.step());
  if (!row) return std::nullopt;
  DRIVE_TRY_DECLARE(auto text, stmt.column_text(0));
  return std::optional<std::string>(std::move(text));
}

Result<void> NodeTable::set_cursor(std::string_view cursor) {
  const auto lock = connection_.lock();
  return write_cursor(connection_, cursor);
}

}  // namespace drive_core::cache
