// A started PopServer over a temporary program folder with MailBox, Drop and
// Backup folders, for tests that sort through the real Drop watcher.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pop_server.h"
#include "test_support.h"

namespace tarnel::test {

class DropFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"MailBox", "Drop", "Backup"}) fs::create_directory(root_ / folder);
  }

  // The folders above, filter.txt and the log in the temporary folder.
  ServiceConfig Config() const {
    ServiceConfig config = TestConfig(root_);
    config.mailbox = root_ / "MailBox";
    config.drop = root_ / "Drop";
    config.backup = root_ / "Backup";
    config.logfile = root_ / "tarnel.log";
    return config;
  }

  // Starts the server; `backup` false leaves the Backup setting empty.
  void StartServer(bool backup = true) {
    ServiceConfig config = Config();
    if (!backup) config.backup.clear();
    StartServer(config);
  }
  void StartServer(const ServiceConfig& config) {
    server_.emplace(config);
    ASSERT_TRUE(server_->Start());
  }

  void WriteFilter(const std::string& text) { WriteFile(root_ / "filter.txt", text); }

  // Writes a message the way a producer should: under another name, then
  // renamed into place, so the watcher never sees half a file.
  void DropMessage(const std::string& name, const std::string& content) {
    const std::string temporary = Path("Drop/" + name + ".part");
    WriteFile(temporary, content);
    fs::rename(temporary, Path("Drop/" + name));
  }

  // A change in Drop that sorts nothing, so the watcher scans again.
  void NudgeWatcher() {
    static int count = 0;
    WriteFile(Path("Drop/nudge-" + std::to_string(++count) + ".txt"), "x");
  }

  bool WaitGoneFromDrop(const std::string& name) {
    return WaitFor([&] { return !fs::exists(Path("Drop/" + name)); });
  }

  std::string Path(const std::string& relative) const { return root_ / relative; }
  std::string Mail(const std::string& user, const std::string& name) const {
    return ReadFile(Path("MailBox/" + user + "/" + name));
  }
  std::string LogText() const { return ReadFile(Path("tarnel.log")); }

  static std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
    }
    return count;
  }

  static std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    if (!fs::is_directory(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder root_;
  std::optional<PopServer> server_;
};

}  // namespace tarnel::test
