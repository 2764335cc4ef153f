// The threads that requests run on, from a complete head to the end of the
// answer (an HTTP/1.1 worker may go on with the next request of its
// connection).
//
// Threads: Run is called from the reactor's threads and from workers; each
// task runs on a thread of the pool. Ownership: the pool owns its threads;
// the server destroys it before anything its tasks use, and the destructor
// joins every one of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace httpserv::internal {

// Threads for requests. Run never queues a task behind a running one: it hands
// the task to an idle thread or starts a new one (and throws when it cannot).
// Idle threads linger for reuse, which keeps thread creation off the path of
// every request: a few for a long while, the spares of a burst briefly. The
// most recently idle is reused first, so the spares are the ones that age.
// Idle threads wait without a time-out of their own (a timed wait costs the
// kernel a timer set and cancelled per task): the pool's own thread, started
// with the first, sends the aged ones away and joins every thread that exits.
class Workers {
 public:
  Workers();
  ~Workers() { Stop(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Throws when no thread can be had, or once the pool has stopped.
  void Run(std::function<void()> task);
  // Waits for every running task and joins every thread; Run refuses from
  // now on. What the tasks use must outlive this call, not the pool.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::condition_variable cv;
    std::function<void()> task;  // handed over by Run
    bool leave = false;          // sent away by the keeper or the destructor
    Clock::time_point since;
  };

  // me is the thread's own, shared with whoever hands it a task.
  void Loop(std::shared_ptr<Idle> me, std::function<void()> task);
  void Keep();
  // Sends away the idle threads that have waited long enough; returns when
  // the next one will have (Due).
  Clock::time_point Expire(Clock::time_point now);
  Clock::time_point Due() const;

  std::mutex mu_;
  std::vector<std::shared_ptr<Idle>> idle_;  // oldest first
  bool stopping_ = false;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // exited threads, for the keeper
  std::condition_variable keep_cv_;    // the keeper waits here
  // When the keeper will look next (min: it is awake).
  Clock::time_point keeper_wakes_ = Clock::time_point::min();
  std::thread keeper_;
};

}  // namespace httpserv::internal
