// A pool of worker threads for numbered items that an owner hands out in
// order and takes back in the same order, as a writer thread takes jobs back
// in sequence.
//
// Owns the threads, the tickets and the waits; knows nothing of archives or
// files. The owner keeps what an item is about in its own table, indexed by
// ticket % window, fills the place of a ticket before it hands it out, and
// reads it once the item is done. An item is done by exactly one thread: a
// worker, or the owner itself while it waits. The owner owns the WorkPool
// and passes it to these functions; it hands out, waits and takes back on
// one thread only.
//
// Workers take runs of consecutive tickets, so that each mostly works on its
// own part of the table (and of the disk). A thread with nothing to do takes
// the untaken half of the longest run another thread is working through, so
// that an item whose thread is slow holds up only itself. A thread that finds
// nothing to do looks again for a few microseconds, then sleeps on a
// condition until there is.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

inline constexpr unsigned kMaxPoolWorkers = 10;
inline constexpr unsigned kMaxPoolWindow = 4096;
// The lane of the owner: workers have lanes 0 to kMaxPoolWorkers - 1.
inline constexpr unsigned kOwnerLane = kMaxPoolWorkers;

// What the pool does with an item, given by the owner.
struct PoolWork {
  void *owner = nullptr;
  // Does the item of ticket on the calling thread. lane tells the threads
  // apart, so that each can have buffers of its own.
  void (*doItem)(void *owner, std::uint64_t ticket, unsigned lane) = nullptr;
  // Called on a thread before it does the items from first up to end one
  // after the other, and after it did them (some may have been taken by
  // other threads meanwhile). May be null.
  void (*beginRun)(void *owner, unsigned lane, std::uint64_t first, std::uint64_t end) = nullptr;
  void (*endRun)(void *owner, unsigned lane) = nullptr;
  // Work of the owner's besides the items, for a worker that has no item to
  // do: true if it did some. May be null.
  bool (*idleWork)(void *owner) = nullptr;
};

// The tickets a thread is working through: from next up to end not taken
// yet. next only grows, from run to run too, and is stored before end, so a
// compare-exchange on next from a value read before end takes tickets of the
// run that end belongs to.
struct alignas(64) PoolRun {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> end{0};
};

struct WorkPool {
  PoolWork work;
  // Handing an item out and taking it back cost no system call while the
  // other side is running: tickets and done flags are atomic, and only a
  // thread that went to sleep needs the mutex to be woken.
  platform::Mutex mutex;
  platform::Condition itemsReady; // workers sleep here
  platform::Condition itemDone;   // the owner sleeps here
  std::atomic<unsigned> sleepingWorkers{0};
  // Counts the calls of offerIdleWork: a sleeping worker that sees it
  // change looks for idle work.
  std::atomic<std::uint64_t> idleOffers{0};
  std::atomic<bool> ownerSleeping{false};
  // While the owner sleeps: the ticket whose end wakes it, a few past the
  // one it waits for, so that it takes a few back at each wake.
  std::atomic<std::uint64_t> wakeTicket{0};
  std::atomic<std::uint64_t> handedOut{0}; // the next ticket to hand out
  std::atomic<std::uint64_t> claimed{0};   // the next ticket a worker takes
  std::atomic<std::uint64_t> takenBack{0}; // the next ticket to take back
  std::atomic<bool> stopping{false};
  // Set while the owner waits for an item no worker has taken yet: then a
  // worker takes what there is, however few.
  std::atomic<bool> takeAnyRun{false};
  std::atomic<bool> done[kMaxPoolWindow] = {};
  unsigned window = 1;
  unsigned run = 1;    // tickets a worker takes at once, at most
  unsigned wanted = 0; // workers to start
  unsigned count = 0;  // workers started
  bool started = false;
  platform::Thread threads[kMaxPoolWorkers];
  PoolRun running[kMaxPoolWorkers + 1]; // by lane
  struct Lane {
    WorkPool *pool = nullptr;
    unsigned index = 0;
  } lanes[kMaxPoolWorkers];
};

// Sets the pool up for `workers` threads (at most kMaxPoolWorkers), at most
// `window` items in flight (at most kMaxPoolWindow) and runs of at most
// maxRun tickets. Nothing is in flight; no thread starts yet.
void preparePool(WorkPool &pool, const PoolWork &work, unsigned workers, unsigned window,
                 unsigned maxRun);

// Starts the workers, once; later calls do nothing. Where none can start,
// the owner does every item itself while it waits for it.
void startPoolWorkers(WorkPool &pool);

// Lets every worker end once it has nothing left to do, and joins them.
void stopPool(WorkPool &pool);

// The ticket that the next handOutItem hands out: the owner fills its place
// in its table first.
inline std::uint64_t nextTicket(const WorkPool &pool) {
  return pool.handedOut.load(std::memory_order_relaxed);
}
inline std::uint64_t oldestInFlight(const WorkPool &pool) { return pool.takenBack.load(); }
inline std::uint64_t itemsInFlight(const WorkPool &pool) {
  return pool.handedOut.load(std::memory_order_relaxed) - pool.takenBack.load();
}
inline bool itemIsDone(const WorkPool &pool, std::uint64_t ticket) {
  return pool.done[ticket % pool.window].load();
}

// Hands out the item of nextTicket (fewer than window in flight).
void handOutItem(WorkPool &pool);

// Waits until the item of ticket (in flight) is done, doing items itself
// meanwhile while there are any.
void waitForItem(WorkPool &pool, std::uint64_t ticket);

// Wakes the sleeping workers to look for idle work (PoolWork::idleWork).
// Any thread.
void offerIdleWork(WorkPool &pool);

// Does one run of the items in flight that no thread has taken yet, or
// part of another thread's run, on the owner's thread; false if there was
// none.
bool doSomeItems(WorkPool &pool);

// Takes the oldest item in flight back; it is done.
inline void takeBackItem(WorkPool &pool) { ++pool.takenBack; }
