/*
 * Measures and writes a CExceptionRecord in its wire form, with size() counting exactly the fields
 * Serialize writes, in the same order.
 */
#include "database/ExceptionRecord.h"

#include "common/Serialization.h"

namespace KorvaneConsole {

namespace {

// A list takes a 4-byte count plus, per string, 4 bytes and its characters: {"ab","c"} is 4+6+5 =
// 15.
uint32_t StringListSize(const std::vector<std::string>& list) {
    uint32_t size = 4;
    for (const std::string& text : list) size += 4 + static_cast<uint32_t>(text.size());
    return size;
}

void PutStringList(const std::vector<std::string>& list, uint8_t*& cursor) {
    KorvaneCommon::writeUInt(static_cast<uint32_t>(list.size()), cursor);
    for (const std::string& text : list) KorvaneCommon::writeString(text, cursor);
}

}  // namespace

CExceptionRecord CExceptionRecord::TrustedApplication(std::vector<std::string> processes) {
    CExceptionRecord record;
    record.signatures.push_back(-1);
    record.processes = std::move(processes);
    return record;
}

// For TrustedApplication({"a.exe"}): signatures 4+4, processes 4+9, users 4, groups 4 and
// parameter count 4, 33 in all.
uint32_t CExceptionRecord::size() const {
    uint32_t size = 4 + 4 * static_cast<uint32_t>(signatures.size());
    size += StringListSize(processes) + StringListSize(users) + StringListSize(groups);
    size += 4;
    for (const Parameter& parameter : parameters) {
        size += 8 + static_cast<uint32_t>(parameter.first.size() + parameter.second.size());
    }
    return size;
}

void CExceptionRecord::Serialize(uint8_t*& cursor) const {
    KorvaneCommon::writeUInt(static_cast<uint32_t>(signatures.size()), cursor);
    for (int32_t signatureId : signatures) KorvaneCommon::writeInt(signatureId, cursor);
    PutStringList(processes, cursor);
    PutStringList(users, cursor);
    PutStringList(groups, cursor);
    KorvaneCommon::writeUInt(static_cast<uint32_t>(parameters.size()), cursor);
    for (const Parameter& parameter : parameters) {
        KorvaneCommon::writeString(parameter.first, cursor);
        KorvaneCommon::writeString(parameter.second, cursor);
    }
}

}  // namespace KorvaneConsole
