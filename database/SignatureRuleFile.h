// CSignatureRuleFile: the rule file of one signature ("CstmSig<id>.rul"), whose content
// is the concatenation of the signature's rule texts, read from the database only when
// the file is sent, so that a large rule set is never held in memory at once.
//
// Thread-safety: a file object is used by one thread; the facade it reads through may be
// used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/CTclFile.h"

namespace KorvaneConsole {

class CDravenorDatabase;

class CSignatureRuleFile : public KorvaneCommon::CTclFile {
public:
    CSignatureRuleFile(CDravenorDatabase& database, int32_t signatureId);

    static std::string FileName(int32_t signatureId);

    std::string GetContent() override;
    // A rule file of the server is never received.
    void SetContent(std::string) override {}

    int32_t signatureId() const { return m_signatureId; }

private:
    CDravenorDatabase& m_database;
    const int32_t m_signatureId;
};

}  // namespace KorvaneConsole
