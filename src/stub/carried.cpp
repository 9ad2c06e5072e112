// What only the launcher stub holds: its record, which the packer fills, and the settings found
// through it. The unit tests give the same names their own values (tests/unit/support).
#include "../diagnostics/fatal.h"
#include "../format/stub.h"
#include "../paths/spec.h"
#include "../payload/carried.h"
#include "../payload/blob.h"
#include "../platform/platform.h"

// Found by the packer by its magic; volatile reads below, as the packer changes what the compiler saw.
extern "C" __attribute__((used)) const StubRecord bralixStubRecord = {
    {STUB_MAGIC[0], STUB_MAGIC[1], STUB_MAGIC[2], STUB_MAGIC[3], STUB_MAGIC[4], STUB_MAGIC[5], STUB_MAGIC[6],
     STUB_MAGIC[7], STUB_MAGIC[8], STUB_MAGIC[9], STUB_MAGIC[10], STUB_MAGIC[11], STUB_MAGIC[12],
     STUB_MAGIC[13], STUB_MAGIC[14], STUB_MAGIC[15]},
    STUB_FORMAT,
    0,
    BRALIX_VERSION,
    0,
    0};

const unsigned char* attachedBlobData = nullptr;
uint64_t attachedBlobSize = 0;
const char16_t* targetDirectorySpec = u"";
const char16_t* buildCompany = u"";
const char16_t* buildProduct = u"";
const char16_t* buildVersion = u"";
const char16_t* buildArchiveId = u"";
unsigned char buildKeepsCache = 0;

void loadCarriedData() {
    uint64_t offset = *static_cast<const volatile uint64_t*>(&bralixStubRecord.carriedOffset);
    uint64_t size = *static_cast<const volatile uint64_t*>(&bralixStubRecord.carriedSize);
    CarriedData data{};
    if (!findCarriedData(platformImageBase(), offset, size, &data))
        fatalNoBlobHeader();
    attachedBlobData = data.archive;
    attachedBlobSize = data.archiveSize;
    targetDirectorySpec = data.texts[0];
    buildCompany = data.texts[1];
    buildProduct = data.texts[2];
    buildVersion = data.texts[3];
    buildArchiveId = data.texts[4];
    buildKeepsCache = data.keepsCache ? 1 : 0;
}
