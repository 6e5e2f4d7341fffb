#pragma once
// The one error type of the engine and of the executable. Errors are values: every
// fallible function returns kelvanor::Result<T>; nothing is thrown across a library call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kelvanor::common::error {

// Broad class of an operating-system I/O failure, used when no errno is at hand and to
// describe one that is.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WouldBlock,
  Interrupted,
  TimedOut,
  BrokenPipe,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  StorageFull,
  CrossesDevices,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_name(IoErrorKind kind);
std::string_view io_error_kind_description(IoErrorKind kind);

// An operating-system I/O error: either an errno value, or a kind with an optional message.
class IoError {
 public:
  static IoError from_errno(int code);
  // The errno of the calling thread, captured right after the failing call.
  static IoError last_os_error();
  static IoError from_kind(IoErrorKind kind);
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> raw_os_error() const { return code_; }
  // "No such file or directory (os error 2)", the custom message, or the kind's description.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  std::string debug() const;

 private:
  IoErrorKind kind_ = IoErrorKind::Other;
  std::optional<int> code_;
  std::optional<std::string> message_;
};

// An HTTP client failure: a refused connection, a time-out, an error status...
class NetworkError {
 public:
  explicit NetworkError(std::string description, std::optional<int> http_status = std::nullopt)
      : description_(std::move(description)), status_(http_status) {}
  const std::string& display() const { return description_; }
  std::string debug() const;
  std::optional<int> http_status() const { return status_; }

 private:
  std::string description_;
  std::optional<int> status_;
};

class KelvanorError {
 public:
  enum class Kind {
    Io,
    Database,
    Signature,
    Parse,
    Network,
    Scan,
    Quarantine,
    Firewall,
    Permission,
    NotFound,
    Unsupported,
    Config,
  };

  KelvanorError(IoError io) : kind_(Kind::Io), payload_(std::move(io)) {}  // NOLINT: implicit by design
  KelvanorError(NetworkError net) : kind_(Kind::Network), payload_(std::move(net)) {}  // NOLINT

  static KelvanorError Io(IoError e) { return KelvanorError(std::move(e)); }
  // An operating-system failure: an errno value, the calling thread's errno right after the
  // failing call, or a std::error_code (the system and generic categories carry an errno;
  // any other category keeps its message).
  static KelvanorError from_errno(int code) { return IoError::from_errno(code); }
  static KelvanorError last_os_error() { return IoError::last_os_error(); }
  static KelvanorError from_error_code(const std::error_code& code);
  static KelvanorError Network(NetworkError e) { return KelvanorError(std::move(e)); }
  static KelvanorError Database(std::string m) { return {Kind::Database, std::move(m)}; }
  static KelvanorError Signature(std::string m) { return {Kind::Signature, std::move(m)}; }
  static KelvanorError Parse(std::string m) { return {Kind::Parse, std::move(m)}; }
  static KelvanorError Scan(std::string m) { return {Kind::Scan, std::move(m)}; }
  static KelvanorError Quarantine(std::string m) { return {Kind::Quarantine, std::move(m)}; }
  static KelvanorError Firewall(std::string m) { return {Kind::Firewall, std::move(m)}; }
  static KelvanorError Permission(std::string m) { return {Kind::Permission, std::move(m)}; }
  static KelvanorError NotFound(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static KelvanorError Unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static KelvanorError Config(std::string m) { return {Kind::Config, std::move(m)}; }
  // A text variant chosen at run time; Io and Network are not text variants.
  static KelvanorError with_message(Kind kind, std::string m);

  Kind kind() const { return kind_; }
  // The message of a text variant; empty for Io and Network.
  const std::string& message() const;
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const NetworkError* network_error() const { return std::get_if<NetworkError>(&payload_); }

  // "Scan error: ...": the variant's prefix followed by the payload's text.
  std::string display() const;
  std::string to_string() const { return display(); }
  // Scan("...") with the message escaped; the line the executable prints after "Error: ".
  std::string debug() const;

 private:
  KelvanorError(Kind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

  Kind kind_;
  std::variant<std::string, IoError, NetworkError> payload_;
};

std::string_view kind_name(KelvanorError::Kind kind);
std::string_view display_prefix(KelvanorError::Kind kind);

// A text in double quotes with the escapes the debug form uses.
std::string debug_quote(std::string_view text);

}  // namespace kelvanor::common::error

namespace kelvanor {

using common::error::KelvanorError;

// std::expected that also accepts a bare KelvanorError, so `return KelvanorError::Scan(...)`
// and `return other.error()` read naturally. A result must be looked at: dropping one loses
// an error, so the compiler refuses to let it go unread (write `(void)` where that is meant).
template <class T>
class [[nodiscard]] Result : public std::expected<T, KelvanorError> {
  using Base = std::expected<T, KelvanorError>;

 public:
  using Base::Base;
  Result(const KelvanorError& e) : Base(std::unexpect, e) {}  // NOLINT
  Result(KelvanorError&& e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}  // NOLINT
  // The two payloads that convert into an error without a message.
  Result(common::error::IoError e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
  Result(common::error::NetworkError e) : Base(std::unexpect, std::move(e)) {}  // NOLINT
};

// The success value of a Result<void>.
inline Result<void> ok() { return {}; }

// A failure described by text alone: parsers whose caller words the final error (a rule
// text, a date, an address, a document read before it is wrapped in the caller's variant).
template <class T>
using TextResult = std::expected<T, std::string>;

}  // namespace kelvanor
