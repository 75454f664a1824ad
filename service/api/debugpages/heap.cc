#include "service/api/debugpages/heap.h"

#include <malloc.h>

#ifdef ZV_HAVE_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace zolvex::api::debugpages {

HeapFigures ReadHeapFigures() {
  HeapFigures h;
#ifdef ZV_HAVE_TCMALLOC
  auto get = [](const char* name) {
    size_t v = 0;
    MallocExtension::instance()->GetNumericProperty(name, &v);
    return static_cast<uint64_t>(v);
  };
  h.objects = get("generic.current_allocated_bytes");
  h.total = get("generic.heap_size");
  h.free = get("tcmalloc.pageheap_free_bytes");
  h.released = get("tcmalloc.pageheap_unmapped_bytes");
  uint64_t accounted = h.objects + h.free + h.released;
  h.unused = h.total > accounted ? h.total - accounted : 0;
#else
  struct mallinfo2 mi = mallinfo2();
  h.objects = mi.uordblks + mi.hblkhd;
  h.unused = mi.fordblks > mi.keepcost ? mi.fordblks - mi.keepcost : 0;
  h.free = mi.keepcost;
  h.total = mi.arena + mi.hblkhd;
#endif
  return h;
}

void ReleaseFreeMemory(bool all) {
#ifdef ZV_HAVE_TCMALLOC
  if (all) MallocExtension::instance()->ReleaseFreeMemory();
#else
  malloc_trim(all ? 0 : 128 * 1024);
#endif
}

}  // namespace zolvex::api::debugpages
