// A started PopServer over a temporary program folder with MailBox, Drop and
// Backup folders, for tests that sort through the real Drop watcher.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pop_server.h"
#include "program_folder.h"
#include "test_support.h"

namespace tarnel::test {

class DropFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProgramFolder::Override(root_.path().string());
    for (const char* folder : {"MailBox", "Drop", "Backup"}) fs::create_directory(root_ / folder);
  }

  // Starts the server; `backup` false leaves the Backup setting empty.
  void StartServer(bool backup = true) {
    server_.SetMailBox(root_ / "MailBox");
    server_.SetDrop(root_ / "Drop");
    if (backup) server_.SetBackup(root_ / "Backup");
    server_.SetLogFile(root_ / "tarnel.log");
    ASSERT_TRUE(server_.Start(0));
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
  PopServer server_{0};
};

}  // namespace tarnel::test
