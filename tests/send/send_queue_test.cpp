#include "send/send_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <algorithm>
#include <variant>
#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;

// What the jobs did, in order, and gates that hold each job's run.
class Journal {
 public:
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  // Waits (bounded) until event is in the journal.
  bool saw(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void open(const std::string& name) {
    std::lock_guard lock(mutex_);
    open_.push_back(name);
    changed_.notify_all();
  }
  void wait_open(const std::string& name) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return std::find(open_.begin(), open_.end(), name) != open_.end(); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> open_;
};

struct Job final : SendQueue::Job {
  Job(Journal& journal, std::string name) : journal(journal), name(std::move(name)) {}
  void run() override {
    journal.note(name + " runs");
    journal.wait_open(name);
  }
  void answer() override { journal.note(name + " answered"); }
  void drop() override { journal.note(name + " dropped"); }
  Journal& journal;
  std::string name;
};

struct SendQueueTest : ::testing::Test {
  Journal journal;
  Gauge waiting;
  std::unique_ptr<SendQueue> queue = SendQueue::start(2, &waiting).value();

  // Opens every gate, so that the queue can stop whatever a test left.
  ~SendQueueTest() override {
    for (const char* name : {"a", "b", "c", "d"}) journal.open(name);
  }

  std::variant<SendQueue::Ticket, SendQueue::Refusal> submit(const std::string& key, const std::string& name) {
    std::unique_ptr<SendQueue::Job> job = std::make_unique<Job>(journal, name);
    auto queued = queue->submit(key, job);
    EXPECT_EQ(job == nullptr, std::holds_alternative<SendQueue::Ticket>(queued)) << "a refused job stays with the caller";
    return queued;
  }
};

// One at a time, in order; each is answered once its run has ended, and the
// gauge counts the sends waiting, never the one that runs.
TEST_F(SendQueueTest, RunsOneAtATimeInOrderAndTheGaugeCountsTheWaiting) {
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("A", "a")));
  ASSERT_TRUE(journal.saw("a runs"));
  EXPECT_EQ(waiting.value(), 0);
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("B", "b")));
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("C", "c")));
  EXPECT_EQ(waiting.value(), 2);
  EXPECT_EQ(queue->waiting(), 2u);

  journal.open("a");
  ASSERT_TRUE(journal.saw("b runs"));
  EXPECT_EQ(waiting.value(), 1);
  journal.open("b");
  journal.open("c");
  ASSERT_TRUE(journal.saw("c answered"));
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"a runs", "a answered", "b runs", "b answered", "c runs",
                                                        "c answered"}));
  EXPECT_EQ(waiting.value(), 0);
}

// A key has one send waiting or running; the queue holds its limit of
// waiting sends, whatever their keys. Either refusal keeps the job out.
TEST_F(SendQueueTest, AKeyHasOneSendAtATimeAndTheWaitingHaveALimit) {
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("A", "a")));
  ASSERT_TRUE(journal.saw("a runs"));
  EXPECT_EQ(std::get<SendQueue::Refusal>(submit("A", "a2")), SendQueue::Refusal::KeyBusy) << "while it runs";
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("B", "b")));
  EXPECT_EQ(std::get<SendQueue::Refusal>(submit("B", "b2")), SendQueue::Refusal::KeyBusy) << "while it waits";
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("C", "c")));
  EXPECT_EQ(std::get<SendQueue::Refusal>(submit("D", "d")), SendQueue::Refusal::Full);
  EXPECT_EQ(waiting.value(), 2);

  // Once its run has ended, the key may queue again, before its answer.
  journal.open("a");
  ASSERT_TRUE(journal.saw("a answered"));
  ASSERT_TRUE(journal.saw("b runs"));
  EXPECT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("A", "d")));
  journal.open("b");
  journal.open("c");
  journal.open("d");
  ASSERT_TRUE(journal.saw("d answered"));
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"a runs", "a answered", "b runs", "b answered", "c runs",
                                                        "c answered", "d runs", "d answered"}));
}

// A send taken back before its turn never runs and frees its key and its
// place; one that runs already is not taken back and ends as usual.
TEST_F(SendQueueTest, CancelTakesBackOnlyASendThatHasNotStarted) {
  const auto a = std::get<SendQueue::Ticket>(submit("A", "a"));
  ASSERT_TRUE(journal.saw("a runs"));
  const auto b = std::get<SendQueue::Ticket>(submit("B", "b"));
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("C", "c")));
  EXPECT_EQ(waiting.value(), 2);

  EXPECT_TRUE(queue->cancel(b));
  EXPECT_TRUE(journal.saw("b dropped"));
  EXPECT_EQ(waiting.value(), 1);
  EXPECT_FALSE(queue->cancel(b)) << "once";
  EXPECT_FALSE(queue->cancel(a)) << "it runs";
  EXPECT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("B", "d"))) << "its key is free";

  journal.open("a");
  journal.open("c");
  journal.open("d");
  ASSERT_TRUE(journal.saw("d answered"));
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"a runs", "b dropped", "a answered", "c runs", "c answered",
                                                        "d runs", "d answered"}));
}

// Going away, the queue drops the waiting sends and lets the running one end.
TEST_F(SendQueueTest, StoppingDropsTheWaitingSends) {
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("A", "a")));
  ASSERT_TRUE(journal.saw("a runs"));
  ASSERT_TRUE(std::holds_alternative<SendQueue::Ticket>(submit("B", "b")));
  std::thread stopping([&] { queue.reset(); });
  ASSERT_TRUE(journal.saw("b dropped"));
  EXPECT_EQ(waiting.value(), 0);
  journal.open("a");
  stopping.join();
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"a runs", "b dropped", "a answered"}));
}

}  // namespace
}  // namespace quenby
