// The platform's node utilities: the small helpers the pipeline-node plug-ins link to talk to the
// host through the interface it handed them.
#include "platform/camera/chi_node.h"

// Fills a vendor-tag query directly and wraps two lookups that go through the host's function
// table. Both lookups check the table and the slot they need before calling, so a null slot gives
// a failure result and no call.
int ChiNodeUtils::QueryVendorTag(ChiQueryVendorTag* query, const ChiVendorTagInfo* info) {
  if (query == nullptr) return ChiResultInvalidPointer;
  query->pVendorTagInfo = info;
  return ChiResultSuccess;
}

void* ChiNodeUtils::GetMetaData(uint64_t requestId, uint32_t tag, uint32_t kind, const ChiNodeInterface* iface,
                                CHIHANDLE session, int64_t offset, uint64_t* count) {
  // Cleared before the checks, so every failure path leaves a count of 0 beside the null result.
  if (count != nullptr) *count = 0;
  if (iface == nullptr || iface->pGetMetadata == nullptr) return nullptr;
  ChiMetadataEntry entry = MakeChiMetadataEntry(requestId, nullptr, 0);
  entry.offset = offset;
  ChiMetadataInfo info = MakeChiMetadataInfo(reinterpret_cast<CHISTATSHANDLE>(session), &tag, &entry, 1, kind);
  if (iface->pGetMetadata(&info) != ChiResultSuccess || entry.pData == nullptr) return nullptr;
  if (count != nullptr) *count = entry.dataSize;
  return entry.pData;
}

int ChiNodeUtils::GetVendorTagBase(const char* section, const char* tag, const ChiNodeInterface* iface,
                                   ChiVendorTagBaseInfo* info) {
  if (iface == nullptr || iface->pGetVendorTagBase == nullptr || info == nullptr) return ChiResultInvalidPointer;
  // The caller's record carries the request and receives the answer. The two names are passed on
  // as pointers, so they must stay valid during the call.
  info->size = sizeof(ChiVendorTagBaseInfo);
  info->vendorTagBase = 0;
  info->componentName = section;
  info->tagName = tag;
  return iface->pGetVendorTagBase(info);
}
