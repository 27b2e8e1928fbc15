#pragma once

// What tests of the built responder check again and again: a plain GET's pairs, the shape of a
// complete answer, and the processes the responder runs as.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deck_answer.h"
#include "tests/support/expected_deck.h"
#include "tests/support/fcgi_records.h"

namespace fcgi_test {

inline const std::string kGet = Pairs({{"GATEWAY_INTERFACE", "CGI/1.1"},
                                       {"SERVER_PROTOCOL", "HTTP/1.1"},
                                       {"REQUEST_METHOD", "GET"},
                                       {"PATH_INFO", "/main"}});

inline std::string Answer(bool withHeader = true) {
  return withHeader ? DeckAnswer(ExpectedDeck()) : ExpectedDeck();
}

// What a complete, well-formed answer to request `id` is: the CGI answer in STDOUT records, the
// empty STDOUT record, then END_REQUEST with status 0 and REQUEST_COMPLETE, and nothing else.
inline void ExpectAnswer(const std::vector<Received>& records, std::uint16_t id,
                         const std::string& answer = Answer()) {
  ASSERT_GE(records.size(), 2U);
  EXPECT_EQ(Stdout(records, id), answer);
  EXPECT_EQ(records[records.size() - 2], (Received{6, id, ""}));
  EXPECT_EQ(records.back(), (Received{3, id, EndRequest(0)}));
  for (const Received& record : records) {
    EXPECT_TRUE(record.id == id && (record.type == 6 || record.type == 3)) << int(record.type);
  }
}

inline std::set<pid_t> Children(pid_t parent) {
  std::ifstream file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
  std::set<pid_t> children;
  for (pid_t child = 0; file >> child;) children.insert(child);
  return children;
}

// Waits up to `seconds` for `condition`.
template <class Condition>
bool Eventually(Condition condition, int seconds = 10) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A line of /proc/PID/status, in kB ("VmHWM", "VmRSS"); -1 when the process has none.
inline long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace fcgi_test
