#include "platform/threads.hpp"

#include <pthread.h>

#include <array>

#include "base/utf8.hpp"

namespace kelvanor::platform::threads {

std::string system_thread_name(std::string_view name) {
  size_t end = 0;
  while (end < name.size()) {
    const int length = utf8::sequence_length(reinterpret_cast<const unsigned char*>(name.data() + end),
                                             name.size() - end);
    // A byte that starts no valid sequence is kept alone, as the system keeps bytes.
    const size_t step = length > 0 ? static_cast<size_t>(length) : 1;
    if (end + step > kMaxThreadNameBytes) break;
    end += step;
  }
  return std::string(name.substr(0, end));
}

Result<std::string> set_current_thread_name(std::string_view name) {
  std::string fitted = system_thread_name(name);
  // A NUL inside would cut the name short; the system keeps what comes before it.
  fitted = fitted.substr(0, fitted.find('\0'));
  if (const int error = ::pthread_setname_np(::pthread_self(), fitted.c_str()); error != 0) {
    return KelvanorError::from_errno(error);
  }
  return fitted;
}

Result<std::string> current_thread_name() {
  std::array<char, kMaxThreadNameBytes + 1> buffer{};
  if (const int error = ::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()); error != 0) {
    return KelvanorError::from_errno(error);
  }
  return std::string(buffer.data());
}

}  // namespace kelvanor::platform::threads
