/*
 * Runs queued jobs one at a time on a single thread. submit() stores an entry and its key under
 * mutex_ and wakes serve(), which takes the front entry, runs it, frees the key and then answers.
 * cancel() and the destructor take entries out under the same lock but drop them after releasing
 * it.
 */
#include "send/send_queue.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace quenby {

Result<std::unique_ptr<SendQueue>> SendQueue::start(std::size_t limit, Gauge* waiting) {
  std::unique_ptr<SendQueue> queue(new SendQueue(limit, waiting));
  try {
    // The capture refers to the queue itself, not to the local unique_ptr, which is gone once
    // start() returns.
    queue->thread_ = std::thread([&queue = *queue] { queue.serve(); });
  } catch (const std::system_error& error) {
    return Failure{error.code().message()};
  }
  return queue;
}

SendQueue::SendQueue(std::size_t limit, Gauge* waiting) : limit_(limit), waiting_gauge_(waiting) {}

SendQueue::~SendQueue() {
  std::deque<Entry> left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(waiting_);
    show_waiting();
  }
  changed_.notify_all();
  for (Entry& entry : left) entry.job->drop();
  if (thread_.joinable()) thread_.join();
}

std::variant<SendQueue::Ticket, SendQueue::Refusal> SendQueue::submit(std::string key, std::unique_ptr<Job>& job) {
  Ticket ticket = 0;
  {
    std::lock_guard lock(mutex_);
    if (keys_.contains(key)) return Refusal::KeyBusy;
    // The running send has left waiting_, so with a limit of 64 one may run while 64 wait.
    if (waiting_.size() >= limit_) return Refusal::Full;
    ticket = next_ticket_++;
    keys_.insert(key);
    waiting_.push_back({ticket, std::move(key), std::move(job)});
    show_waiting();
  }
  changed_.notify_one();
  return ticket;
}

bool SendQueue::cancel(Ticket ticket) {
  std::unique_ptr<Job> job;
  {
    std::lock_guard lock(mutex_);
    const auto found =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& entry) { return entry.ticket == ticket; });
    if (found == waiting_.end()) return false;
    // Without this the key would be refused as KeyBusy from then on.
    keys_.erase(found->key);
    job = std::move(found->job);
    waiting_.erase(found);
    show_waiting();
  }
  job->drop();  // outside the lock: it may post, or log
  return true;
}

std::size_t SendQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void SendQueue::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
    if (stopping_) return;
    Entry entry = std::move(waiting_.front());
    waiting_.pop_front();
    show_waiting();
    // The key stays in keys_ during run(), so a second submit() under it is still refused.
    lock.unlock();
    entry.job->run();
    lock.lock();
    keys_.erase(entry.key);
    lock.unlock();
    entry.job->answer();
    entry.job.reset();
    lock.lock();
  }
}

void SendQueue::show_waiting() {
  if (waiting_gauge_ != nullptr) waiting_gauge_->set(static_cast<std::int64_t>(waiting_.size()));
}

}  // namespace quenby
