// Item's text view; items are plain values, so any thread may call this.
#include "prefixqueue/item.h"

namespace quivane::prefixqueue {

std::string Item::ToString() const { return Value; }

}  // namespace quivane::prefixqueue
