#pragma once
// A racer that answers a name the moment it appears, as a process of the same user that
// learns the names an operation uses would: a thread watches folders with inotify, and when
// a file takes a watched name there (created, or renamed into it) it exchanges that name with
// a partner file in one step (rename with RENAME_EXCHANGE). Each rule fires once, so a test
// knows which exchange happened.
//
//   NameExchanger racer({{folder, NameExchanger::exact("x.log"), folder / "sibling.log"}});
//   faults::set_fault(point, [&] { racer.settle(); return 0; });  // optional, see settle()
//   run the operation;
//   racer.stop();  // racer.exchanged() lists the names it exchanged

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvanor::testing {

class NameExchanger {
 public:
  struct Rule {
    std::filesystem::path folder;                 // watched
    std::function<bool(std::string_view)> fires;  // on the name that appeared in it
    std::filesystem::path partner;                // what the name is exchanged with
  };

  static std::function<bool(std::string_view)> exact(std::string name);
  static std::function<bool(std::string_view)> starting_with(std::string prefix);

  // The watches are in place when the constructor returns. A folder that cannot be watched
  // fails the test.
  explicit NameExchanger(std::vector<Rule> rules);
  ~NameExchanger();
  NameExchanger(const NameExchanger&) = delete;
  NameExchanger& operator=(const NameExchanger&) = delete;

  // Returns once the racer has answered every name that appeared so far. A test point of the
  // operation calls it to hold the operation at the step the racer aims at, as a slow disk
  // would, so that the race is won every time rather than now and then.
  void settle() const;
  void stop();
  // The names exchanged (folder / name), in order; read after stop().
  const std::vector<std::filesystem::path>& exchanged() const { return exchanged_; }

 private:
  void watch();

  std::vector<Rule> rules_;
  std::vector<int> watches_;  // the watch of each rule
  std::vector<char> fired_;
  std::vector<std::filesystem::path> exchanged_;
  std::atomic<bool> busy_{false};  // events read and not yet answered
  int inotify_ = -1;
  int wake_ = -1;
  std::thread thread_;
};

}  // namespace kelvanor::testing
