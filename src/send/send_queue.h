#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <variant>

#include "metrics/metrics.h"
#include "result.h"

namespace quenby {

// Sends that may wait for their turn at once, besides the one that runs.
inline constexpr std::size_t kMaxWaitingSends = 64;

// The wallet's one thread and the sends that wait for it, served in the
// order they came. Each send has a key (its requester): a key has at most one
// send waiting or running, so one requester cannot fill the queue or start a
// second run, and at most a fixed number wait in all. A send whose client has
// gone is taken back before its turn. Nothing here blocks a caller.
class SendQueue {
 public:
  // One send. Exactly one of answer() (after run()) or drop() is called.
  class Job {
   public:
    virtual ~Job() = default;
    // Its turn, on the wallet thread: may block as long as it takes.
    virtual void run() = 0;
    // On the wallet thread once run() has ended and the key is free again,
    // so that the requester's next send is judged by what run() recorded.
    virtual void answer() = 0;
    // It will never run: cancelled, or the queue is going away. On the
    // thread that cancelled it.
    virtual void drop() = 0;
  };

  using Ticket = std::uint64_t;  // never 0
  enum class Refusal {
    KeyBusy,  // a send of the same key waits or runs
    Full,     // the limit of waiting sends is reached
  };

  // waiting, when set, always shows how many sends wait for their turn (not
  // the one running); it outlives the queue. The system's description of the
  // failure if the thread could not be started.
  static Result<std::unique_ptr<SendQueue>> start(std::size_t limit = kMaxWaitingSends, Gauge* waiting = nullptr);
  // Drops the waiting sends, then lets the running one end and joins the thread.
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues job under key; job is taken only when it is queued, and is left
  // with the caller on a refusal. A refusal is an answer for the requester,
  // not a failure of the queue.
  std::variant<Ticket, Refusal> submit(std::string key, std::unique_ptr<Job>& job);
  // Takes back a send that has not started, and drops it: true. False when
  // it has started or ended already (it then ends as usual), or never was.
  bool cancel(Ticket ticket);
  std::size_t waiting() const;

 private:
  struct Entry {
    Ticket ticket;
    std::string key;
    std::unique_ptr<Job> job;
  };

  SendQueue(std::size_t limit, Gauge* waiting);
  void serve();
  void show_waiting();  // with mutex_ held

  const std::size_t limit_;
  Gauge* const waiting_gauge_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> waiting_;
  std::unordered_set<std::string> keys_;  // of the waiting sends and the running one
  Ticket next_ticket_ = 1;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the rest is made
};

}  // namespace quenby
