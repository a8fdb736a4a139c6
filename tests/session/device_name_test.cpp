// This computer's name, from the environment or /etc/hostname.
#include <gtest/gtest.h>

#include <map>

#include "core/session/device_name.h"
#include "core/sync/names.h"

using namespace mo::session;

namespace {

// Feeds device_name from a map in place of the environment and an optional string in place of
// /etc/hostname, then checks which source wins, how its text is trimmed and when "computer" is the
// answer. The callbacks made by get() point back at the Sources object, so it must outlive what
// get() returns. The sanitiser is an argument: the first two tests pass mark, the last one the
// real function.
struct Sources {
  std::map<std::string, std::string> env;
  std::optional<std::string> etc_hostname;
  int file_reads = 0;

  DeviceNameSources get() {
    DeviceNameSources s;
    s.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.read_file = [this](const char* path) -> std::optional<std::string> {
      ++file_reads;
      // EXPECT and not ASSERT, because the fatal form can only be used in a function that returns
      // void.
      EXPECT_STREQ(path, "/etc/hostname");
      return etc_hostname;
    };
    return s;
  }
};

// Marks what the sanitiser was given, so the test sees it was applied.
std::string mark(std::string_view s) {
  return "<" + std::string(s) + ">";
}

}  // namespace

TEST(DeviceName, FirstSourceThatExistsIsTaken) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> file;
    std::string want;
  };
  // A variable that is set wins even when empty: with HOSTNAME "" the "WIN" is not tried. The
  // answer is then "computer" without brackets, so the fallback does not pass through the
  // sanitiser.
  const Case cases[] = {
      {"HOSTNAME", {{"HOSTNAME", "lab-pc"}, {"COMPUTERNAME", "WIN"}}, "etc", "<lab-pc>"},
      {"COMPUTERNAME", {{"COMPUTERNAME", " WIN-7 "}}, "etc", "<WIN-7>"},
      {"file with a line break", {}, "desk.local\n", "<desk.local>"},
      {"empty HOSTNAME hides the rest",
       {{"HOSTNAME", ""}, {"COMPUTERNAME", "WIN"}},
       "etc",
       "computer"},
      {"white space only", {{"HOSTNAME", " \t\xE2\x80\x83"}}, "etc", "computer"},
      {"not UTF-8 counts as unset",
       {{"HOSTNAME", "\xFF\xFE"}, {"COMPUTERNAME", "WIN"}},
       "etc",
       "<WIN>"},
      {"unreadable file", {}, std::nullopt, "computer"},
      {"inner spaces stay for the sanitiser", {}, "my laptop/2\n", "<my laptop/2>"},
  };
  for (const auto& c : cases) {
    // Fills env and etc_hostname in declaration order and leaves file_reads at 0, so the fields of
    // Sources cannot be reordered freely.
    Sources src{c.env, c.file};
    EXPECT_EQ(device_name(src.get(), mark), c.want) << c.what;
  }
}

TEST(DeviceName, FileIsReadOnlyWhenNoVariableIsSet) {
  Sources src{{{"HOSTNAME", ""}}, "etc"};
  device_name(src.get(), mark);
  EXPECT_EQ(src.file_reads, 0);
  Sources none{{}, "etc"};
  device_name(none.get(), mark);
  EXPECT_EQ(none.file_reads, 1);
}

TEST(DeviceName, TheProgramsNameIsMadeSafe) {
  Sources src;
  src.etc_hostname = "lab: bench/7\n";
  // The colon and the slash each become an underscore, the inner space stays and the line break
  // goes.
  EXPECT_EQ(device_name(src.get(), [](std::string_view t) { return mo::sync::sanitize_file_name(t); }),
            "lab_ bench_7");
  // The real name differs from machine to machine, so only its not being empty can be checked.
  EXPECT_FALSE(system_device_name().empty());
}
