// The settings file: reading with defaults and the leading-number rules,
// writing that keeps the rest of the file, files that must not be touched and
// the reasons given for them, links, and leftovers of an interrupted save.
// (The server process's lines for unusable files: settings_process_test.cpp.)
#include <cmath>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/core/settings.h"
#include "tests/support/process.h"

using Rigstream::ServerSettings;
using TestSupport::ScratchDir;

namespace {

ServerSettings loadFrom(const ScratchDir& dir, const std::string& content) {
  dir.write("skelcastServer.ini", content);
  ServerSettings settings;
  Rigstream::loadSettings(dir.file("skelcastServer.ini"), settings);
  return settings;
}

std::string withoutBlankLines(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out += text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

TEST(SettingsRead, MissingFileKeepsDefaults) {
  ScratchDir dir;
  ServerSettings settings;
  Rigstream::loadSettings(dir.file("skelcastServer.ini"), settings);
  EXPECT_EQ(settings.host, "localhost");
  EXPECT_EQ(settings.port, 9999);
  EXPECT_EQ(settings.smoothing, 0.1f);
  EXPECT_EQ(settings.allowedClients, Rigstream::kDefaultAllowedClients);
}

TEST(SettingsRead, PortConversions) {
  struct Case { const char* text; int32_t port; } cases[] = {
      {"", 9999}, {"abc", 0}, {"8000x", 8000}, {" 8000", 8000}, {"-1", -1}, {"+77", 77},
      {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    EXPECT_EQ(loadFrom(dir, std::string("[Setting]\nPort=") + c.text + "\n").port, c.port) << "Port=" << c.text;
  }
}

TEST(SettingsRead, SmoothingConversions) {
  struct Case { const char* text; float smoothing; } cases[] = {
      {"", 0.1f}, {"0.5", 0.5f}, {"abc", 0.0f}, {"0.37xyz", 0.37f}, {"1e-3", 0.001f},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    EXPECT_EQ(loadFrom(dir, std::string("[Setting]\nSmoothing=") + c.text + "\n").smoothing, c.smoothing)
        << "Smoothing=" << c.text;
  }
}

TEST(SettingsRead, NamesMatchWithoutCaseAndLongValuesAreCut) {
  ScratchDir dir;
  std::string longHost(5000, 'h');
  auto settings = loadFrom(dir, "[other]\nHost=nothere\n[SETTING]\nhost=" + longHost + "\nPORT=1234\n");
  EXPECT_EQ(settings.host, std::string(1999, 'h'));
  EXPECT_EQ(settings.port, 1234);
}

TEST(SettingsRead, JunkIsNoCrashAndKeepsDefaults) {
  ScratchDir dir;
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) & 0xff);
  dir.write("skelcastServer.ini", junk);
  ServerSettings settings;
  auto result = Rigstream::loadSettings(dir.file("skelcastServer.ini"), settings);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.reason, "binary data, not a settings file");
  EXPECT_EQ(settings.port, 9999);
  EXPECT_EQ(settings.host, "localhost");

  // Reading stops at the size limit.
  dir.write("skelcastServer.ini", "[Setting]\nPort=1\n" + std::string(Rigstream::kMaxSettingsFileBytes, ';'));
  result = Rigstream::loadSettings(dir.file("skelcastServer.ini"), settings);
  EXPECT_EQ(result.reason, "too large for a settings file (over 1048576 bytes)");
  EXPECT_EQ(settings.port, 9999);
}

TEST(SettingsWrite, FirstRunWritesTheThreeKeys) {
  ScratchDir dir;
  ASSERT_TRUE(Rigstream::saveSettings(dir.file("skelcastServer.ini"), ServerSettings{}));
  EXPECT_EQ(dir.read("skelcastServer.ini"), "[Setting]\nHost=localhost\nPort=9999\nSmoothing=0.1\n");
}

TEST(SettingsWrite, KeepsOtherContentAndReplacesKeysInPlace) {
  ScratchDir dir;
  dir.write("skelcastServer.ini",
            "; operator notes\n[Display]\nTheme=dark\n\n[setting]\n; the stage machine\nport=1\nExtra=yes\nHost=stage\n");
  ServerSettings settings;
  settings.host = "stage";
  settings.port = 4000;
  settings.smoothing = 0.37f;
  ASSERT_TRUE(Rigstream::saveSettings(dir.file("skelcastServer.ini"), settings));
  // SimpleIni spaces sections with blank lines; every other line is kept as it was.
  EXPECT_EQ(withoutBlankLines(dir.read("skelcastServer.ini")),
            "; operator notes\n[Display]\nTheme=dark\n[setting]\n; the stage machine\nport=4000\nExtra=yes\nHost=stage\n"
            "Smoothing=0.37\n");
}

TEST(SettingsWrite, RoundTripsEverySmoothingToTheSameFloat) {
  for (float value : {0.1f, 0.37f, 0.99f, 0.01f, 1e-5f, 123456.78f, 3.4e38f, -0.25f, 0.123456789f}) {
    ScratchDir dir;
    ServerSettings settings;
    settings.smoothing = value;
    ASSERT_TRUE(Rigstream::saveSettings(dir.file("skelcastServer.ini"), settings));
    ServerSettings back;
    Rigstream::loadSettings(dir.file("skelcastServer.ini"), back);
    EXPECT_EQ(back.smoothing, value) << dir.read("skelcastServer.ini");
  }
  EXPECT_EQ(Rigstream::formatSmoothing(0.1f), "0.1");
  EXPECT_EQ(Rigstream::formatSmoothing(0.5f), "0.5");
}

// A file SimpleIni cannot represent, or a place that cannot be written: the
// values are lost, but nothing is corrupted, nothing crashes, and the reason
// is given.
TEST(SettingsWrite, NeverCorruptsWhatItCannotRewrite) {
  ScratchDir dir;
  std::string junk("\x7f" "ELF\x02\x01\x01\0\0binary", 15);
  dir.write("skelcastServer.ini", junk);
  auto result = Rigstream::saveSettings(dir.file("skelcastServer.ini"), ServerSettings{});
  EXPECT_FALSE(result);
  EXPECT_EQ(result.reason, "it holds binary data; left as it is");
  EXPECT_EQ(dir.read("skelcastServer.ini"), junk);

  for (const char* lossy : {"this is not an ini file\n[Setting]\nPort=1\n", "[Setting]\nPort=1\nPort=2\n"}) {
    dir.write("skelcastServer.ini", lossy);
    result = Rigstream::saveSettings(dir.file("skelcastServer.ini"), ServerSettings{});
    EXPECT_FALSE(result) << lossy;
    EXPECT_EQ(result.reason.rfind("it holds lines a rewrite would lose", 0), 0u) << result.reason;
    EXPECT_EQ(dir.read("skelcastServer.ini"), lossy);
  }

  result = Rigstream::saveSettings(dir.file("missing/dir/skelcastServer.ini"), ServerSettings{});
  EXPECT_FALSE(result);
  EXPECT_EQ(result.reason, "No such file or directory");

  // A link to a device is followed to it, but a device is never written.
  ASSERT_EQ(symlink("/dev/zero", dir.file("device.ini").c_str()), 0);
  result = Rigstream::saveSettings(dir.file("device.ini"), ServerSettings{});
  EXPECT_EQ(result.reason, "it links to /dev/zero: not a regular file but a character device");
  EXPECT_EQ(dir.read("skelcastServer.ini"), "[Setting]\nPort=1\nPort=2\n");
}

// A link is the user's choice of where the settings live: saving writes its
// target, also one that does not exist yet, and keeps the link.
TEST(SettingsWrite, FollowsLinksAlsoToATargetStillToBeCreated) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0755), 0);
  ASSERT_EQ(symlink("shared/live.ini", dir.file("live-link.ini").c_str()), 0);
  dir.write("shared/live.ini", "[Setting]\nPort=1\n");
  ASSERT_EQ(symlink("shared/new.ini", dir.file("dangling-link.ini").c_str()), 0);

  ServerSettings settings;
  auto result = Rigstream::loadSettings(dir.file("dangling-link.ini"), settings);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.reason, "it links to " + dir.path() + "/shared/new.ini: No such file or directory (created at exit)");

  ASSERT_TRUE(Rigstream::saveSettings(dir.file("live-link.ini"), settings));
  ASSERT_TRUE(Rigstream::saveSettings(dir.file("dangling-link.ini"), settings));
  EXPECT_EQ(dir.read("shared/live.ini"), "[Setting]\nPort=9999\nHost=localhost\nSmoothing=0.1\n");
  EXPECT_EQ(dir.read("shared/new.ini"), "[Setting]\nHost=localhost\nPort=9999\nSmoothing=0.1\n");
  struct stat st {};
  ASSERT_EQ(lstat(dir.file("dangling-link.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";

  ASSERT_EQ(symlink("loop-b.ini", dir.file("loop-a.ini").c_str()), 0);
  ASSERT_EQ(symlink("loop-a.ini", dir.file("loop-b.ini").c_str()), 0);
  result = Rigstream::saveSettings(dir.file("loop-a.ini"), settings);
  EXPECT_EQ(result.reason, "Too many levels of symbolic links");
}

// Leftovers of a save that was killed are removed at the next start; nothing
// else is: not other names, not links or folders, not a save in progress.
TEST(SettingsFiles, RemovesOnlyOurOwnStaleTemporaryFiles) {
  ScratchDir dir;
  dir.write(".skelcastServer.ini.Ab12Cd", "[Setting]\n");
  dir.write(".skelcastServer.ini.zzzzzz", "");
  const char* kept[] = {".skelcastServer.ini.abc", ".skelcastServer.ini.abcdefg", ".skelcastServer.ini.ab-12c",
                        "skelcastServer.ini.Ab12Cd", ".other.ini.Ab12Cd", "skelcastServer.ini"};
  for (const char* name : kept) dir.write(name, "keep");
  ASSERT_EQ(mkdir(dir.file(".skelcastServer.ini.Folder").c_str(), 0755), 0);
  dir.write("elsewhere.ini", "keep");
  ASSERT_EQ(symlink("elsewhere.ini", dir.file(".skelcastServer.ini.Linked").c_str()), 0);
  // A save in progress holds its file locked.
  dir.write(".skelcastServer.ini.Saving", "");
  int busy = open(dir.file(".skelcastServer.ini.Saving").c_str(), O_RDONLY);
  ASSERT_EQ(flock(busy, LOCK_EX), 0);

  EXPECT_EQ(Rigstream::removeStaleSaveFiles(dir.file("skelcastServer.ini")), 2);
  close(busy);
  EXPECT_FALSE(dir.exists(".skelcastServer.ini.Ab12Cd"));
  EXPECT_FALSE(dir.exists(".skelcastServer.ini.zzzzzz"));
  for (const char* name : kept) EXPECT_TRUE(dir.exists(name)) << name;
  EXPECT_TRUE(dir.exists(".skelcastServer.ini.Folder"));
  EXPECT_TRUE(dir.exists(".skelcastServer.ini.Linked"));
  EXPECT_TRUE(dir.exists(".skelcastServer.ini.Saving"));
  EXPECT_EQ(dir.read("elsewhere.ini"), "keep");

  // Through a link, the leftovers sit next to the link's target.
  ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0755), 0);
  dir.write("shared/.skelcastServer.ini.Xy98Zw", "");
  ASSERT_EQ(symlink("shared/settings.ini", dir.file("link.ini").c_str()), 0);
  EXPECT_EQ(Rigstream::removeStaleSaveFiles(dir.file("link.ini")), 1);
  EXPECT_FALSE(dir.exists("shared/.skelcastServer.ini.Xy98Zw"));
}

// As root (CI) permission bits do not stop the write; the mode must survive it.
TEST(SettingsWrite, ReadOnlyFileIsLeftAloneOrKeepsItsMode) {
  ScratchDir dir;
  dir.write("skelcastServer.ini", "[Setting]\nPort=1\n");
  chmod(dir.file("skelcastServer.ini").c_str(), 0444);
  bool saved = static_cast<bool>(Rigstream::saveSettings(dir.file("skelcastServer.ini"), ServerSettings{}));
  if (geteuid() != 0) {
    EXPECT_FALSE(saved);
    EXPECT_EQ(dir.read("skelcastServer.ini"), "[Setting]\nPort=1\n");
  }
  struct stat st {};
  stat(dir.file("skelcastServer.ini").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "the file's mode is kept";
}

TEST(SettingsOsc, ReadWithDefaultsAndNeverWrittenBack) {
  ScratchDir dir;
  ServerSettings defaults = loadFrom(dir, "[Setting]\nPort=1\n");
  EXPECT_EQ(defaults.oscTarget, "");
  EXPECT_EQ(defaults.oscRate, 30.0f);
  ServerSettings read = loadFrom(dir, "[Setting]\nOscTarget=studio-pc:9000\nOscRate=60\n");
  EXPECT_EQ(read.oscTarget, "studio-pc:9000");
  EXPECT_EQ(read.oscRate, 60.0f);

  // Present keys stay as they are; absent ones are not added.
  ASSERT_TRUE(Rigstream::saveSettings(dir.file("skelcastServer.ini"), read));
  EXPECT_EQ(withoutBlankLines(dir.read("skelcastServer.ini")),
            "[Setting]\nOscTarget=studio-pc:9000\nOscRate=60\nHost=localhost\nPort=9999\nSmoothing=0.1\n");
  ScratchDir fresh;
  ASSERT_TRUE(Rigstream::saveSettings(fresh.file("skelcastServer.ini"), read));
  EXPECT_EQ(fresh.read("skelcastServer.ini").find("Osc"), std::string::npos);
}

}  // namespace
