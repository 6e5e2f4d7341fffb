#pragma once
// The folders that belong to the operating system itself: its programs and libraries, its
// configuration and boot files, the state of its package manager and services, its kernel
// interfaces, and the software installed beside it (/opt, /snap). A disk cleanup never
// touches anything in them, whatever a file there looks like: a folder named "build",
// "caches" or "logs" inside /usr belongs to an installed package, and removing it breaks
// that package.
//
// A path is inside an area when, taken component by component ("//" and "." dropped, ".."
// taking back the component before it, no link resolved), it equals the area or continues
// it. Names compare by their bytes: this system's file names are case-sensitive.
//
// The areas, in the order they are listed:
//   /usr /etc /boot /bin /sbin /lib* (every top-level folder whose name starts with "lib")
//   /opt /snap /proc /sys /dev (but not /dev/shm, the shared-memory folder that programs use
//   as a temporary folder) /run /var/lib /var/cache /var/log /var/spool /var/mail
//   /var/backups /var/opt

#include <span>
#include <string_view>

namespace kelvanor::platform::system_areas {

// The areas as absolute folder paths; "/lib*" stands for the top-level "lib" folders.
std::span<const std::string_view> protected_areas();

// Whether an absolute path text lies in one of the areas (the area itself included). A
// relative path lies in none.
bool is_inside(std::string_view path);

}  // namespace kelvanor::platform::system_areas
