#include "operations/pool.h"

#include <optional>

namespace {

// How many times a thread with nothing to do looks again, with a pause for
// the processor in between, before it sleeps: some tens of microseconds (a
// pause takes some tens of nanoseconds), about the time of one small item.
// Longer spins found work a little more often and cost the machine's other
// programs (and a laptop's battery) far more than they saved.
constexpr unsigned kSpins = 1'000;
// The owner looks longer before it sleeps: its wait ends with nearly every
// item, and a wake costs it (and the order it keeps) more than a worker's.
constexpr unsigned kOwnerSpins = 4'000;

// Items this many past the one the owner waits for are done about as soon.
constexpr std::uint64_t kWakeBatch = 8;

// Tickets first up to end, taken by one thread.
struct Run {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
};

// A whole run of tickets handed out and not yet claimed, now taken; or fewer
// while the owner waits for one of them or hands out no more; or none.
std::optional<Run> claimRun(WorkPool &pool) {
  std::uint64_t first = pool.claimed.load();
  for (;;) {
    const std::uint64_t out = pool.handedOut.load();
    if (first >= out)
      return std::nullopt;
    if (out - first < pool.run && !pool.takeAnyRun.load() && !pool.stopping.load())
      return std::nullopt;
    const std::uint64_t end = out - first < pool.run ? out : first + pool.run;
    if (pool.claimed.compare_exchange_weak(first, end))
      return Run{first, end};
  }
}

// The first half of the tickets not yet taken of the run with the most of
// them, which the calling thread does while the run's own thread goes on
// with the rest; none if no run has a ticket left.
std::optional<Run> takeFromOthers(WorkPool &pool) {
  for (;;) {
    PoolRun *most = nullptr;
    std::uint64_t first = 0;
    std::uint64_t left = 0;
    for (PoolRun &running : pool.running) {
      const std::uint64_t next = running.next.load();
      const std::uint64_t end = running.end.load();
      if (next < end && end - next > left) {
        most = &running;
        first = next;
        left = end - next;
      }
    }
    if (most == nullptr)
      return std::nullopt;
    const std::uint64_t taken = (left + 1) / 2;
    if (most->next.compare_exchange_strong(first, first + taken))
      return Run{first, first + taken};
  }
}

void wakeOwner(WorkPool &pool) {
  platform::MutexLock hold(pool.mutex);
  platform::wakeOne(pool.itemDone);
}

void doTicket(WorkPool &pool, std::uint64_t ticket, unsigned lane) {
  pool.work.doItem(pool.work.owner, ticket, lane);
  pool.done[ticket % pool.window].store(true);
  if (pool.ownerSleeping.load() && ticket >= pool.wakeTicket.load())
    wakeOwner(pool);
}

void beginRun(WorkPool &pool, unsigned lane, const Run &run) {
  if (pool.work.beginRun != nullptr)
    pool.work.beginRun(pool.work.owner, lane, run.first, run.end);
}

// The end of what a thread did wakes a sleeping owner: it may wait for an
// item just done, with the item that would wake it done by another thread
// already.
void endRun(WorkPool &pool, unsigned lane) {
  if (pool.work.endRun != nullptr)
    pool.work.endRun(pool.work.owner, lane);
  if (pool.ownerSleeping.load())
    wakeOwner(pool);
}

// Does a run this thread claimed, less what others take of it.
void doClaimedRun(WorkPool &pool, unsigned lane, const Run &run) {
  PoolRun &running = pool.running[lane];
  beginRun(pool, lane, run);
  running.next.store(run.first);
  running.end.store(run.end);
  for (std::uint64_t ticket = running.next.load(); ticket < run.end;) {
    if (running.next.compare_exchange_weak(ticket, ticket + 1)) {
      doTicket(pool, ticket, lane);
      ticket = running.next.load();
    }
  }
  endRun(pool, lane);
}

// Does tickets taken from another thread's run.
void doTakenRun(WorkPool &pool, unsigned lane, const Run &run) {
  beginRun(pool, lane, run);
  for (std::uint64_t ticket = run.first; ticket < run.end; ++ticket)
    doTicket(pool, ticket, lane);
  endRun(pool, lane);
}

void workerBody(void *context) {
  const auto &lane = *static_cast<const WorkPool::Lane *>(context);
  WorkPool &pool = *lane.pool;
  for (;;) {
    std::optional<Run> run;
    for (unsigned spin = 0; !run && spin < kSpins && !pool.stopping.load(); ++spin) {
      run = claimRun(pool);
      if (run)
        break;
      if (const std::optional<Run> taken = takeFromOthers(pool)) {
        doTakenRun(pool, lane.index, *taken);
        spin = 0;
        continue;
      }
      if (pool.work.idleWork != nullptr && pool.work.idleWork(pool.work.owner)) {
        spin = 0;
        continue;
      }
      platform::spinPause();
    }
    if (!run) {
      platform::MutexLock hold(pool.mutex);
      ++pool.sleepingWorkers;
      // Looked at again after saying so: items handed out (or idle work
      // offered) meanwhile either are seen here or find this worker asleep
      // and wake it.
      const std::uint64_t offers = pool.idleOffers.load();
      while (!(run = claimRun(pool)) && !pool.stopping.load() && pool.idleOffers.load() == offers)
        platform::waitCondition(pool.itemsReady, pool.mutex);
      --pool.sleepingWorkers;
    }
    if (!run && pool.stopping.load())
      return; // stopping, and nothing left
    if (!run)
      continue; // idle work offered
    doClaimedRun(pool, lane.index, *run);
  }
}

void wakeAWorker(WorkPool &pool) {
  if (pool.sleepingWorkers.load() > 0) {
    platform::MutexLock hold(pool.mutex);
    platform::wakeOne(pool.itemsReady);
  }
}

} // namespace

void preparePool(WorkPool &pool, const PoolWork &work, unsigned workers, unsigned window,
                 unsigned maxRun) {
  pool.work = work;
  pool.stopping = false;
  pool.handedOut = 0;
  pool.claimed = 0;
  pool.takenBack = 0;
  pool.takeAnyRun = false;
  pool.ownerSleeping = false;
  for (PoolRun &running : pool.running) {
    running.next = 0;
    running.end = 0;
  }
  pool.wanted = workers < kMaxPoolWorkers ? workers : kMaxPoolWorkers;
  pool.count = 0;
  pool.started = false;
  pool.window = window < kMaxPoolWindow ? window : kMaxPoolWindow;
  if (pool.window == 0)
    pool.window = 1;
  // Runs short enough that every worker has one and the next one is there,
  // while the items of the slowest wait to be taken back.
  pool.run = pool.wanted > 0 ? pool.window / (2 * pool.wanted) : 1;
  if (pool.run > maxRun)
    pool.run = maxRun;
  if (pool.run == 0)
    pool.run = 1;
}

void startPoolWorkers(WorkPool &pool) {
  if (pool.started)
    return;
  pool.started = true;
  for (unsigned i = 0; i < pool.wanted; ++i) {
    pool.lanes[i] = {&pool, i};
    if (!platform::startThread(pool.threads[i], workerBody, &pool.lanes[i]))
      break;
    ++pool.count;
  }
}

void stopPool(WorkPool &pool) {
  {
    platform::MutexLock hold(pool.mutex);
    pool.stopping = true;
    platform::wakeAll(pool.itemsReady);
  }
  for (platform::Thread &thread : pool.threads)
    if (thread.running)
      platform::joinThread(thread);
  pool.count = 0;
  pool.started = false;
}

void handOutItem(WorkPool &pool) {
  pool.done[pool.handedOut.load(std::memory_order_relaxed) % pool.window].store(
      false, std::memory_order_relaxed);
  ++pool.handedOut;
  // Waking a worker costs the owner more than an item's own work may; a
  // worker is woken for a whole run, once.
  if ((pool.handedOut.load() - pool.claimed.load()) % pool.run == 0)
    wakeAWorker(pool);
}

void waitForItem(WorkPool &pool, std::uint64_t ticket) {
  if (itemIsDone(pool, ticket))
    return;
  // A run shorter than a worker takes is taken at once if the owner waits
  // for one of its items.
  const bool unclaimedRun = pool.claimed.load() <= ticket;
  if (unclaimedRun) {
    pool.takeAnyRun = true;
    wakeAWorker(pool);
  }
  // Rather than wait, the owner does runs of items itself while there are
  // any.
  while (!itemIsDone(pool, ticket)) {
    if (const std::optional<Run> run = claimRun(pool))
      doClaimedRun(pool, kOwnerLane, *run);
    else if (const std::optional<Run> taken = takeFromOthers(pool))
      doTakenRun(pool, kOwnerLane, *taken);
    else
      break;
  }
  for (unsigned spin = 0; spin < kOwnerSpins && !itemIsDone(pool, ticket); ++spin)
    platform::spinPause();
  if (!itemIsDone(pool, ticket)) {
    const std::uint64_t last = pool.handedOut.load() - 1;
    pool.wakeTicket = ticket + kWakeBatch < last ? ticket + kWakeBatch : last;
    platform::MutexLock hold(pool.mutex);
    pool.ownerSleeping = true;
    while (!itemIsDone(pool, ticket))
      platform::waitCondition(pool.itemDone, pool.mutex);
    pool.ownerSleeping = false;
  }
  if (unclaimedRun)
    pool.takeAnyRun = false;
}

void offerIdleWork(WorkPool &pool) {
  ++pool.idleOffers;
  if (pool.sleepingWorkers.load() > 0) {
    platform::MutexLock hold(pool.mutex);
    platform::wakeAll(pool.itemsReady);
  }
}

bool doSomeItems(WorkPool &pool) {
  if (const std::optional<Run> run = claimRun(pool)) {
    doClaimedRun(pool, kOwnerLane, *run);
    return true;
  }
  if (const std::optional<Run> taken = takeFromOthers(pool)) {
    doTakenRun(pool, kOwnerLane, *taken);
    return true;
  }
  return false;
}
