/*
 * Encodes an exception record as signature ids, three string lists and name/value parameters, in
 * that fixed order. size counts the bytes Serialize writes, so the two must change together.
 * Deserialize reads the fields back in the same order. The two factory functions preset the fields
 * for common record shapes.
 */
#include "common/ExceptionRecord.h"

#include "common/Serialization.h"

namespace KorvaneConsole {

namespace {

uint32_t StringListSize(const std::vector<std::string>& list) {
    uint32_t size = 4;
    // Each string costs its 4-byte length plus its bytes, after the list's own 4-byte count.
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
    // Only the id -1 and the given processes are set; users, groups and parameters stay empty.
    record.signatures.push_back(-1);
    record.processes = std::move(processes);
    return record;
}

CExceptionRecord CExceptionRecord::LogDisabledSignatures(std::vector<int32_t> signatureIds) {
    CExceptionRecord record;
    record.signatures = std::move(signatureIds);
    record.processes = {"*"};
    record.users = {"*"};
    record.groups = {"*"};
    record.parameters = {{"IsLogEnabled", "0"}};
    return record;
}

uint32_t CExceptionRecord::size() const {
    // For LogDisabledSignatures({7}): 4 + 4 for the ids, 9 for each of the three "*" lists, and 4
    // + (8 + 12 + 1) for the one parameter, 60 bytes in all.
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

void CExceptionRecord::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    // Read in the order Serialize writes them; the parameter pairs follow, read one string at a
    // time.
    KorvaneCommon::Deserialize2(signatures, cursor, remaining);
    KorvaneCommon::Deserialize2(processes, cursor, remaining);
    KorvaneCommon::Deserialize2(users, cursor, remaining);
    KorvaneCommon::Deserialize2(groups, cursor, remaining);
    uint32_t count = 0;
    KorvaneCommon::readUInt(count, cursor, remaining);
    // Emptied here, so a record read twice holds only the second set of parameters.
    parameters.clear();
    // Each parameter takes at least its two lengths: a count the payload cannot hold fails
    // on the first missing one, never on an allocation.
    for (uint32_t i = 0; i < count; ++i) {
        Parameter parameter;
        KorvaneCommon::readString(parameter.first, cursor, remaining);
        KorvaneCommon::readString(parameter.second, cursor, remaining);
        parameters.push_back(std::move(parameter));
    }
}

}  // namespace KorvaneConsole
