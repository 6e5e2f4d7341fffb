#pragma once
// A thin owner of SQLite connections and prepared statements.
//
// Every statement is fixed text written in this program; values from outside (ids, paths,
// summaries, limits) only ever reach the database as positional parameters bound to a
// prepared statement, never spliced into SQL. execute_batch therefore takes only SQL text
// of our own (schema, pragmas, transactions) and has no way to take values.
//
// Errors: every failure of the library is KelvanorError::Database with the library's own
// description of it ("database is locked", "no such table: x", "CHECK constraint failed:
// ..."). Reading a column as a type it does not hold fails with "Invalid column type {Type}
// at index: {i}, name: {column}".
//
// Threads: a connection is opened without the library's internal mutex, so a connection and
// its statements belong to one thread. Separate connections (also in other processes) on
// one file are serialised by the library's file locks; the busy time-out says how long a
// statement waits for them.
//
//   auto db = Connection::open(path);
//   if (!db) return db.error();
//   auto insert = db->prepare("INSERT INTO t (id, n) VALUES (?1, ?2)");
//   insert->bind(1, id); insert->bind(2, int64_t{5});
//   if (auto done = insert->run(); !done) return done.error();

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvanor::common::sqlite {

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...). A failed bind is kept and returned by the
  // next step or run, so a sequence of binds needs one check.
  void bind(int index, int64_t value);
  void bind(int index, std::string_view text);
  void bind(int index, const std::optional<std::string>& text);  // absent: NULL
  void bind_null(int index);
  // A separate name: an overload on double would make bind(i, some_unsigned) ambiguous.
  void bind_real(int index, double value);

  // Runs to the next row: true when a row is ready for the column readers, false at the end.
  Result<bool> step();
  // Runs to the end, ignoring any rows.
  Result<void> run();

  // The readers of the current row; columns are numbered from 0.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<int64_t> int64(int column) const;
  // A Real column, or an Integer one taken as a real.
  Result<double> real(int column) const;
  // "Integer", "Real", "Text", "Blob" or "Null": the type the column holds in this row.
  std::string_view column_type_name(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  KelvanorError type_error(int column) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
  std::optional<KelvanorError> bind_error_;
};

// How a database file is opened.
struct OpenOptions {
  bool create = true;  // create the file when it is missing (else read-write on an existing one)
  bool uri = true;     // "file:" names are read as URIs
  // A database file this open creates is readable and writable by its owner alone (0600,
  // whatever the umask); the library gives its side files (the rollback journal, the
  // write-ahead log and its index) the mode of the database file, so they are private too.
  // An existing file keeps its mode.
  bool owner_only = false;
};

class Connection {
 public:
  // Opens (or creates) the database; the connection has no internal mutex. A path with a
  // NUL character cannot be handed to the library and is refused.
  static Result<Connection> open(std::string_view path, OpenOptions options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection, once its last statement is gone.
  ~Connection();

  // How long a statement retries while another connection holds a lock.
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs one or more statements of fixed text, separated by semicolons.
  Result<void> execute_batch(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // The "user_version" pragma as a signed 64-bit number.
  Result<int64_t> user_version();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  KelvanorError last_error() const;

  sqlite3* db_ = nullptr;
};

// A deferred transaction that rolls back unless committed: every way out of a block that
// did not reach commit() leaves the database as it was before begin().
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection);
  Transaction(Transaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

}  // namespace kelvanor::common::sqlite
