// filter_save_bench: how long the dialog's filter page takes, for a large
// filter.txt with CR LF line ends, to turn an edited text back into the
// file's bytes (what OK writes) and to run the filter checks on it.
//
//   QT_QPA_PLATFORM=offscreen filter_save_bench [MEGABYTES]
#include <QApplication>
#include <QPlainTextEdit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filter_page.h"
#include "user_list.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 3.9;
  tarnel::UserTable users;
  users.Append("alice", "a");
  users.Append("bob", "b");
  const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
  std::string text;
  for (int section = 0; text.size() < target; ++section) {
    text += "[user" + std::to_string(section) + "@example.org]\r\nalice\r\nbob\r\n\r\n";
  }
  text += "[default]\r\nalice\r\n";

  tarnel::FilterPage page(users);
  auto started = std::chrono::steady_clock::now();
  page.ShowFilterText(text);
  const double shown = Seconds(started);
  page.findChild<QPlainTextEdit*>("filterText")->appendPlainText("bob");

  started = std::chrono::steady_clock::now();
  const std::string saved = page.TextToSave();
  const double converted = Seconds(started);
  started = std::chrono::steady_clock::now();
  const std::size_t findings = page.CheckNow().size();
  const double checked = Seconds(started);
  std::printf("filter of %.2f MB, CR LF: shown and checked in %.2f s, edited text to file "
              "bytes in %.3f s, checks in %.2f s (%zu findings), %zu bytes to write\n",
              static_cast<double>(text.size()) / (1024 * 1024), shown, converted, checked,
              findings, saved.size());
  return 0;
}
