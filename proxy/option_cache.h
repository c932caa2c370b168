// The option descriptor cache of one handle: the descriptors as one GET_OPTION_DESCRIPTORS reply
// brought them, and the SANE descriptors that the front-end gets, which point into them. Everything
// stays at the same address for the life of the handle. Also the descriptors' dump for the log.
//
// It belongs to the handle's calls, which come one at a time; cancel and close never touch it.
#pragma once

#include "codec/codec.h"

#include <sane/sane.h>

#include <vector>

class COptionCache {
  public:
    bool empty() const { return m_desc == nullptr || m_num == 0; }
    // Takes over the descriptors of a complete reply. May throw std::bad_alloc, and then leaves the
    // cache as it was.
    void take(std::vector<wire::Descriptor> received);
    // The size word that the next request for an option carries: the last one received. The
    // published size is the capacity the library honours: the smallest size seen since the
    // fetch, so a front-end's buffer sized from any descriptor it has read is never overrun.
    SANE_Int& size(int option) { return m_storage.sizes[static_cast<size_t>(option)]; }
    // Writes the dump of a cached descriptor into the log.
    void dump(int option) const;

    SANE_Option_Descriptor* m_desc = nullptr;
    int m_num = 0;

  private:
    struct Storage {
        std::vector<wire::Descriptor> received;
        std::vector<SANE_Option_Descriptor> descs;
        std::vector<SANE_Int> sizes;
        // Per descriptor: the published constraint lists (empty for the other constraints), ended
        // by 0 and null as SANE keeps them.
        std::vector<std::vector<SANE_Word>> word_lists;
        std::vector<std::vector<SANE_String_Const>> string_lists;
    };
    // Builds the published descriptors of storage whose received ones are complete.
    static void Publish(Storage& cache);

    Storage m_storage;
};

// Name of a type, unit or constraint for the descriptor dump.
const char* TypeName(SANE_Word type);
const char* UnitName(SANE_Word unit);
// The descriptor dump: the published texts, type, unit and cap, with the size word and the
// constraint as they were received.
void DumpDescriptor(const SANE_Option_Descriptor& d, const wire::Descriptor& received, SANE_Int size);
