// A million requests through one responder process: every answer the same bytes, and the
// process's memory as flat after them as it was after the first thousand.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deck_answer.h"
#include "tests/support/expected_deck.h"
#include "tests/support/fcgi_checks.h"
#include "tests/support/fcgi_responder.h"

namespace {

using namespace fcgi_test;

TEST(SoakTest, AMillionRequestsThroughOneProcess) {
  constexpr int kConnections = 8;
  constexpr int kBatch = 50;  // requests sent before their answers are read
  constexpr long kTotal = 1000000;
  const std::string pairs = kGet + Pairs({{"HTTP_USER_AGENT", "soak"}});
  Responder responder({});
  std::vector<int> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(responder.Connect());

  // The first answer is checked record by record; every later one must be its exact bytes.
  SendAll(connections[0], fcgi_test::Request(1, true, pairs));
  const std::string first = ReadUntil(connections[0], [](const std::string& b) {
    return !Records(b).empty() && Records(b).back().type == 3;
  });
  ASSERT_EQ(Stdout(Records(first), 1), DeckAnswer(ExpectedDeck()));

  std::string batch;
  std::string answers;
  for (int i = 0; i < kBatch; ++i) {
    batch += fcgi_test::Request(1, true, pairs);
    answers += first;
  }
  // One batch on each connection, answered in turn.
  const auto exchange = [&](int fd) {
    SendAll(fd, batch);
    return ReadUntil(fd, [&](const std::string& b) { return b.size() >= answers.size(); }) ==
           answers;
  };
  long wrong = 0;
  long sent = 1;
  while (sent < 1000) {
    for (const int fd : connections) wrong += exchange(fd) ? 0 : 1;
    sent += static_cast<long>(kConnections) * kBatch;
  }
  const long afterThousand = StatusKiB(responder.Pid(), "VmRSS");
  const long rounds = (kTotal - sent) / (static_cast<long>(kConnections) * kBatch) + 1;
  std::vector<long> wrongs(kConnections);
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      for (long round = 0; round < rounds; ++round) wrongs[c] += exchange(connections[c]) ? 0 : 1;
    });
  }
  for (std::thread& client : clients) client.join();
  for (const long count : wrongs) wrong += count;
  sent += rounds * kConnections * kBatch;
  const long atEnd = StatusKiB(responder.Pid(), "VmRSS");
  EXPECT_EQ(wrong, 0) << "batches whose answers differ";
  EXPECT_LE(atEnd, afterThousand + 64)
      << "KiB after " << sent << " requests, " << afterThousand << " KiB after 1000";
  EXPECT_LE(atEnd, 1536) << "KiB for one responder process";
  for (const int fd : connections) close(fd);
  EXPECT_EQ(responder.Complaints(), "");
  std::cout << "RSS after 1000 requests: " << afterThousand << " KiB; after " << sent << ": "
            << atEnd << " KiB\n";
}

}  // namespace
