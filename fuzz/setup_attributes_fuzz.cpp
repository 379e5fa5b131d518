// The attribute list ConfigDSN gets from the installer library ("key=value" entries, each
// closed by a NUL, the list by an empty entry), as any bytes: the input with the list's two
// closing NULs added. Only the parse: the dialog and the writes into ODBC.INI are not run.
// The passwords it gives then take the way to and from their stored form.
#include "driver/common/password_scrambler.h"
#include "fuzz/fuzz_support.h"
#include "setup/config_dsn.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr size_t kMaxInput = 8192;

void RoundTrip(const SetupDlgRecord& rec, int slot, int seedSlot) {
    const char* clear = rec.aSlot[slot].szValue;
    const size_t seedLength = strnlen(rec.aSlot[seedSlot].szValue, kAttributeValueSize);
    const char seed = seedLength ? rec.aSlot[seedSlot].szValue[seedLength - 1] : '\0';
    char stored[kAttributeValueSize + 1];
    int32_t count = 0;
    EncryptPassword(seed, clear, &count, stored);
    if (count < 1 || count > kAttributeValueSize) fuzzsupport::Broken("stored form length");
    stored[count] = '\0';
    StoredPasswordIsSafe(stored, count);
    char back[kAttributeValueSize + 1];
    DecryptPassword(seed, count, stored, back);
    if (std::strcmp(back, clear) != 0) fuzzsupport::Broken("a password does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string list(fuzzsupport::AsText(data, size));
    list.append(2, '\0');
    auto rec = std::make_unique<SetupDlgRecord>();
    ParseAttributes(list.c_str(), rec.get());
    for (const AttributeSlot& slot : rec->aSlot)
        if (strnlen(slot.szValue, kAttributeValueSize) == kAttributeValueSize)
            fuzzsupport::Broken("a slot without its NUL");
    RoundTrip(*rec, kSlotPWD, kSlotUID);
    RoundTrip(*rec, kSlotAccPswd, kSlotAccount);
    return 0;
}
