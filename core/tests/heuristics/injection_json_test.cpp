/*
 * Checks that injection and hollowing findings read back from JSON equal to what was written, and
 * that bad input is refused with the expected message. The compact text fixes the field order, the
 * nested SystemTime object, and the enum written as its bare variant name.
 */
#include "heuristics/injection_json.hpp"

#include "common/json_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace json = kelvanor::common::json;
using kelvanor::common::types::SystemTime;
using kelvanor::heuristics::hollowing::ProcessHollowingThreat;
using kelvanor::heuristics::injection::InjectionThreat;
using kelvanor::heuristics::injection::InjectionType;

TEST(InjectionJsonTest, FindingsReadBackAsWritten) {
  const InjectionThreat threat{.process_name = "app",
                               .source_process = "",
                               .description = "Process app (PID 9) has 1.0 MB of anonymous RWX memory",
                               .detected_at = *SystemTime::from_unix(1'700'000'000, 500),
                               .source_pid = 0,
                               .pid = 9,
                               .injection_type = InjectionType::Hollowing};
  const auto text = json::to_compact(threat);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"process_name":"app","source_process":"","description":"Process app (PID 9) has 1.0 MB of anonymous RWX )"
            R"(memory","detected_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":500},"source_pid":0,"pid":9,)"
            R"("injection_type":"Hollowing"})");
  // Reading the written text must give back an equal threat, including the 500 nanoseconds of its
  // timestamp.
  EXPECT_EQ(json::from_text<InjectionThreat>(*text).value(), threat);

  const ProcessHollowingThreat hollowed{.pid = 5,
                                        .process_name = "svc",
                                        .image_path = "/usr/bin/svc",
                                        .anonymous_executable_bytes = 2'097'152,
                                        .description = "d",
                                        .detected_at = *SystemTime::from_unix(1'700'000'000, 0)};
  // The hollowing threat is checked only by round trip, not against fixed text.
  EXPECT_EQ(json::from_text<ProcessHollowingThreat>(json::to_compact(hollowed).value()).value(), hollowed);

  // Variant names must match exactly, and the message lists all five accepted names.
  EXPECT_EQ(json::from_text<InjectionType>(R"("Injection")").error().message(),
            "unknown variant `Injection`, expected one of `RemoteThread`, `LibraryInjection`, `ShellcodeInjection`, "
            "`ThreadHijack`, `Hollowing`");
  // rfind at position 0 checks only that the message starts with this text, leaving any suffix
  // unchecked.
  EXPECT_EQ(json::from_text<InjectionThreat>("[]").error().message().rfind("invalid length 0, expected struct InjectionThreat", 0), 0u);
}

}  // namespace
