/*
 * Names, describes and renders the shared error types. errno values are mapped to IoErrorKind, and
 * an IoError is built from an OS code, a bare kind or a custom message. Display text uses the OS
 * code's message first, then the custom message, then the kind's description. KelvanorError's
 * display joins a per-kind prefix to its payload's own display or to its plain message. Its debug
 * form wraps the payload's debug text in the kind's name.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::error {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::CrossesDevices: return "CrossesDevices";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only by a value that is none of the listed enumerators.
  return "Other";
}

std::string_view io_error_kind_description(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::CrossesDevices: return "cross-device link or rename";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  return "other error";
}

namespace {

// Several codes fold into one kind (EACCES and EPERM both give PermissionDenied, ENOSYS and
// EOPNOTSUPP both give Unsupported); any unlisted code gives Other.
IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    default: return IoErrorKind::Other;
  }
}

// Trailing white space is trimmed so the OS text can be followed directly by " (os error N)".
std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string message = text ? text : "";
  while (!message.empty() && (message.back() == ' ' || message.back() == '\n' || message.back() == '\r' ||
                              message.back() == '\t')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

// The errno value is kept alongside its kind, so display shows the OS text for the code rather
// than the kind's description.
IoError IoError::from_errno(int code) {
  IoError e;
  e.kind_ = kind_of_errno(code);
  e.code_ = code;
  return e;
}

// Reads errno at the moment of the call, so it must come straight after the failing call, before
// anything else can overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::from_kind(IoErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::display() const {
  // Example: from_errno(ENOENT) shows "No such file or directory (os error 2)" on glibc; a custom
  // error shows its message as given.
  if (code_) return fmt::format("{} (os error {})", os_message(*code_), *code_);
  if (message_) return *message_;
  return std::string(io_error_kind_description(kind_));
}

std::string IoError::debug() const {
  if (code_) {
    // Doubled braces are fmt's escape for literal braces. A result looks like Os { code: 2, kind:
    // NotFound, message: "..." }.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, io_error_kind_name(kind_),
                       debug_quote(os_message(*code_)));
  }
  if (message_) {
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(*message_));
  }
  return fmt::format("Kind({})", io_error_kind_name(kind_));
}

std::string NetworkError::debug() const {
  if (status_) return fmt::format("HttpError {{ status: {}, message: {} }}", *status_, debug_quote(description_));
  return fmt::format("HttpError {{ message: {} }}", debug_quote(description_));
}

std::string_view kind_name(KelvanorError::Kind kind) {
  using K = KelvanorError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::Database: return "Database";
    case K::Signature: return "Signature";
    case K::Parse: return "Parse";
    case K::Network: return "Network";
    case K::Scan: return "Scan";
    case K::Quarantine: return "Quarantine";
    case K::Firewall: return "Firewall";
    case K::Permission: return "Permission";
    case K::NotFound: return "NotFound";
    case K::Unsupported: return "Unsupported";
    case K::Config: return "Config";
  }
  // Fallback for a value outside the enumerators.
  return "Io";
}

std::string_view display_prefix(KelvanorError::Kind kind) {
  using K = KelvanorError::Kind;
  switch (kind) {
    case K::Io: return "IO error: ";
    case K::Database: return "Database error: ";
    case K::Signature: return "Signature error: ";
    case K::Parse: return "Parse error: ";
    case K::Network: return "Network error: ";
    case K::Scan: return "Scan error: ";
    case K::Quarantine: return "Quarantine error: ";
    case K::Firewall: return "Firewall error: ";
    case K::Permission: return "Permission denied: ";
    case K::NotFound: return "Not found: ";
    case K::Unsupported: return "Platform unsupported: ";
    case K::Config: return "Configuration error: ";
  }
  // An unknown kind gets no prefix, so display is just the payload text.
  return "";
}

// The escaped text is wrapped in double quotes. The reserve covers the text plus both quotes, and
// the string grows further if escaping adds bytes.
std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  text::append_escaped(out, text, text::EscapeSet::Quoted);
  out.push_back('"');
  return out;
}

KelvanorError KelvanorError::from_error_code(const std::error_code& code) {
  // Generic and system category values are taken as errno numbers. Any other category keeps only
  // its message, under kind Other, and loses the numeric code.
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    return IoError::from_errno(code.value());
  }
  return IoError::custom(IoErrorKind::Other, code.message());
}

KelvanorError KelvanorError::with_message(Kind kind, std::string m) {
  // Io and Network errors hold their own payload types, so the text goes into a custom IoError of
  // kind Other or into a NetworkError; every other kind stores the string directly.
  if (kind == Kind::Io) return IoError::custom(IoErrorKind::Other, std::move(m));
  if (kind == Kind::Network) return NetworkError(std::move(m));
  return {kind, std::move(m)};
}

const std::string& KelvanorError::message() const {
  static const std::string& empty = *new std::string;  // never destroyed: queries outlive exit()
  // For Io and Network payloads this is the empty string; display and debug check those payloads
  // first, so they never fall back to it.
  const auto* text = std::get_if<std::string>(&payload_);
  return text ? *text : empty;
}

// Example: an Io error from ENOENT displays "IO error: No such file or directory (os error 2)".
std::string KelvanorError::display() const {
  std::string out(display_prefix(kind_));
  if (const auto* io = io_error()) {
    out += io->display();
  } else if (const auto* net = network_error()) {
    out += net->display();
  } else {
    out += message();
  }
  return out;
}

// Example: a Parse error with the message bad gives Parse("bad"); an Io error gives Io(Os { ...
// }).
std::string KelvanorError::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  if (const auto* io = io_error()) {
    out += io->debug();
  } else if (const auto* net = network_error()) {
    out += net->debug();
  } else {
    out += debug_quote(message());
  }
  out.push_back(')');
  return out;
}

}  // namespace kelvanor::common::error
