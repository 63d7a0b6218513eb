// A stand-in worker for the supervisor tests. What it does is written at the
// end of its own executable file ("\nTESTWORKER version=V mode=M\n"), so a
// copy with another trailer behaves as another release:
//   mode healthy   marks itself healthy and runs until its input closes
//   mode nohealth  runs without ever marking itself healthy
//   mode exit=N    exits with N at once
//   mode flap      marks itself healthy, then exits with 4 after 100ms
//   mode late      marks itself healthy after 100ms and runs on
// Every start appends "version|MERIVANE_UPDATE_RESULT" to STATE/starts.log.
// While running, a file STATE/exit-code makes it exit with the code inside.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "updater/updater.h"

namespace {

std::string trailerField(const std::string& trailer, const std::string& key) {
  size_t p = trailer.find(key + "=");
  if (p == std::string::npos) return {};
  p += key.size() + 1;
  size_t e = trailer.find_first_of(" \n", p);
  return trailer.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

bool stdinClosed() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::read(0, &c, 1) <= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state = argc > 1 ? argv[1] : ".";
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  std::string trailer;
  if (size_t p = data.rfind("\nTESTWORKER "); p != std::string::npos && data.size() - p < 200) trailer = data.substr(p);
  std::string version = trailerField(trailer, "version");
  std::string mode = trailerField(trailer, "mode");
  if (version.empty()) version = "1.0.0";
  if (mode.empty()) mode = "healthy";

  const char* res = std::getenv("MERIVANE_UPDATE_RESULT");
  std::ofstream(state + "/starts.log", std::ios::app) << version << "|" << (res ? res : "") << "\n";

  if (mode.starts_with("exit=")) return std::atoi(mode.c_str() + 5);
  if (mode == "healthy" || mode == "flap") merivane::updater::MarkHealthy(version);
  auto start = std::chrono::steady_clock::now();
  bool late = mode == "late";
  for (;;) {
    if (stdinClosed()) return 0;
    if (late && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) {
      merivane::updater::MarkHealthy(version);
      late = false;
    }
    if (mode == "flap" && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(100)) return 4;
    std::string codePath = state + "/exit-code";
    std::ifstream f(codePath);
    int code = 0;
    if (f >> code) {
      ::unlink(codePath.c_str());
      return code;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}
