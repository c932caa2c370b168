// The option descriptor cache of one handle: the descriptors decoded from one
// GET_OPTION_DESCRIPTORS reply, everything they point to at addresses that stay put for the life
// of the handle, and their dump for the log.
//
// It belongs to the handle's calls, which come one at a time; cancel and close never touch it.
// A reply is decoded aside and taken over only whole, so a program that dies mid-reply leaves the
// cache as it was.
#pragma once

#include "proxy/control_channel.h"

#include <sane/sane.h>

#include <cstdint>
#include <memory>
#include <vector>

class COptionCache {
  public:
    bool empty() const { return m_desc == nullptr || m_num == 0; }
    // Decodes the n descriptors of a reply whose count word has been read, from the exchange.
    SANE_Status decode(CControlChannel::Exchange& exchange, int32_t n);

    SANE_Option_Descriptor* m_desc = nullptr;
    int m_num = 0;

  private:
    struct Storage {
        std::vector<SANE_Option_Descriptor> descs;
        std::vector<std::unique_ptr<char[]>> texts;
        std::vector<std::unique_ptr<SANE_Range>> ranges;
        std::vector<std::unique_ptr<SANE_Word[]>> word_lists;
        std::vector<std::unique_ptr<SANE_String_Const[]>> string_lists;
    };
    Storage m_storage;
};

// Name of a type, unit or constraint for the descriptor dump.
const char* TypeName(SANE_Word type);
const char* UnitName(SANE_Word unit);
void DumpDescriptor(const SANE_Option_Descriptor& d);
