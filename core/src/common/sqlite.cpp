#include "common/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include <fmt/format.h>

#include "platform/files.hpp"

namespace kelvanor::common::sqlite {

namespace {

KelvanorError library_error(sqlite3* db, int code) {
  // The connection's message describes the last failure on it; without a connection only
  // the code's generic text is known.
  return KelvanorError::Database(db ? sqlite3_errmsg(db) : sqlite3_errstr(code));
}

// Owner-only databases. The library creates a database file with a fixed mode less the
// umask (0644 as a rule), so a history that lists the user's files would be readable by
// every user. The library offers no mode of its own choice, so opens of owner-only databases
// go through a copy of the default file system layer whose only change is the open of a
// main database that may be created: the file is first made new as 0600 (a file that exists
// already is left alone), then the library opens it. Creating it beforehand, rather than
// narrowing its mode afterwards, leaves no moment in which another user could open it. The
// layer hands the library the name as the library decoded it, "file:" names included.
constexpr const char* kOwnerOnlyLayer = "kelvanor-owner-only";
sqlite3_vfs* g_default_layer = nullptr;
sqlite3_vfs g_owner_only_layer;

int open_owner_only(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    namespace files = platform::files;
    constexpr mode_t kOwnerOnly = 0600;
    if (auto made = files::create_new(name, kOwnerOnly)) {
      if (!files::set_mode(made->get(), kOwnerOnly)) return SQLITE_CANTOPEN;
    } else if (!files::is_already_exists(made.error())) {
      return SQLITE_CANTOPEN;
    }
  }
  return g_default_layer->xOpen(g_default_layer, name, file, flags, out_flags);
}

// The name of the owner-only layer, registered on first use; nothing when the library has
// no default layer to copy.
const char* owner_only_layer() {
  static const bool registered = [] {
    g_default_layer = sqlite3_vfs_find(nullptr);
    if (g_default_layer == nullptr) return false;
    // Everything but the open stays the default layer's own, its private data included.
    g_owner_only_layer = *g_default_layer;
    g_owner_only_layer.pNext = nullptr;
    g_owner_only_layer.zName = kOwnerOnlyLayer;
    g_owner_only_layer.xOpen = open_owner_only;
    return sqlite3_vfs_register(&g_owner_only_layer, 0) == SQLITE_OK;
  }();
  return registered ? kOwnerOnlyLayer : nullptr;
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    db_ = std::exchange(other.db_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

void Statement::bind(int index, int64_t value) {
  const int rc = sqlite3_bind_int64(statement_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = library_error(db_, rc);
}

void Statement::bind(int index, std::string_view text) {
  // The library copies the bytes (SQLITE_TRANSIENT), so the text need not outlive the call.
  const int rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = library_error(db_, rc);
}

void Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) {
    bind(index, std::string_view(*text));
  } else {
    bind_null(index);
  }
}

void Statement::bind_null(int index) {
  const int rc = sqlite3_bind_null(statement_, index);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = library_error(db_, rc);
}

void Statement::bind_real(int index, double value) {
  const int rc = sqlite3_bind_double(statement_, index, value);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = library_error(db_, rc);
}

Result<bool> Statement::step() {
  if (bind_error_) return *bind_error_;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return library_error(db_, rc);
}

Result<void> Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return row.error();
    if (!*row) return kelvanor::ok();
  }
}

std::string_view Statement::column_type_name(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

KelvanorError Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return KelvanorError::Database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                             column_type_name(column), column, name ? name : ""));
}

Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return type_error(column);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return std::string(bytes ? bytes : "", bytes ? static_cast<size_t>(size) : 0);
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return value.error();
  return std::optional<std::string>(std::move(*value));
}

Result<int64_t> Statement::int64(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return type_error(column);
  return static_cast<int64_t>(sqlite3_column_int64(statement_, column));
}

Result<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return type_error(column);
  return sqlite3_column_double(statement_, column);
}

// ---- Connection ------------------------------------------------------------------------------

Result<Connection> Connection::open(std::string_view path, OpenOptions options) {
  if (path.find('\0') != std::string_view::npos) {
    return KelvanorError::Database("database path contains a NUL character");
  }
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  const char* layer = nullptr;
  if (options.owner_only && options.create) {
    layer = owner_only_layer();
    if (layer == nullptr) return KelvanorError::Database("no file system layer for an owner-only database");
  }
  sqlite3* db = nullptr;
  const std::string name(path);
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, layer);
  if (rc != SQLITE_OK) {
    // The library hands out a connection even when opening failed; it carries the message
    // and must be closed all the same.
    KelvanorError error = library_error(db, rc);
    sqlite3_close(db);
    return error;
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A statement that outlives its connection keeps the connection open until it is finalised
// (close_v2), rather than leaving a connection that failed to close behind.
Connection::~Connection() { sqlite3_close_v2(db_); }

KelvanorError Connection::last_error() const { return library_error(db_, sqlite3_errcode(db_)); }

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (sqlite3_busy_timeout(db_, static_cast<int>(timeout.count())) != SQLITE_OK) return last_error();
  return kelvanor::ok();
}

Result<void> Connection::execute_batch(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return kelvanor::ok();
  KelvanorError error = KelvanorError::Database(message ? message : sqlite3_errstr(rc));
  sqlite3_free(message);
  return error;
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    return library_error(db_, rc);
  }
  return Statement(db_, statement);
}

Result<int64_t> Connection::user_version() {
  auto statement = prepare("PRAGMA user_version");
  if (!statement) return statement.error();
  auto row = statement->step();
  if (!row) return row.error();
  if (!*row) return KelvanorError::Database("PRAGMA user_version returned no row");
  return statement->int64(0);
}

// ---- Transaction -----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN DEFERRED;"); !begun) return begun.error();
  return Transaction(connection);
}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to do here: the library rolls an open transaction back
  // when the connection closes.
  if (connection_) (void)connection_->execute_batch("ROLLBACK;");
}

Result<void> Transaction::commit() {
  if (!connection_) return KelvanorError::Database("transaction already ended");
  auto committed = connection_->execute_batch("COMMIT;");
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace kelvanor::common::sqlite
