// Each option writes its one field of the queue; NewQueue applies them in
// list order, before anyone else holds the queue.
#include "store/queue_options.h"

#include "store/queue.h"

namespace quivane {

void TTLInSecondsQueueOption::set(Queue& queue) const { queue.timeToLiveInSeconds_ = seconds; }

void CleanupIntervalQueueOption::set(Queue& queue) const { queue.cleanupInterval_ = interval; }

void ForgetIdsAfterQueueOption::set(Queue& queue) const { queue.forgetAfter_ = limit; }

void TEST_ClockQueueOption::set(Queue& queue) const { queue.clock_ = now; }

}  // namespace quivane
