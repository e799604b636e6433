// A scripted chat service for the exec benchmark: ROUNDS answers that each
// ask to read one workspace file, then a closing answer. Prints its base URL
// and serves until standard input closes.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/fake_chat.hpp"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::stoi(argv[1]) : 200;
  pelk::testing::FakeChat fake;
  for (int i = 0; i < rounds; ++i) {
    std::string args = R"({"path":"files/f)" + std::to_string(i) + R"(.txt"})";
    fake.Enqueue({.chunks = {pelk::testing::FakeChat::text("Reading the next file.\n"),
                             pelk::testing::FakeChat::ToolCall(0, "c" + std::to_string(i), "read_file", args),
                             pelk::testing::FakeChat::Usage(1000, 20), pelk::testing::FakeChat::Done()}});
  }
  fake.Enqueue(pelk::testing::FakeChat::Stream("all files read"));
  std::printf("%s\n", fake.BaseUrl().c_str());
  std::fflush(stdout);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
