/*
 * Supplies one signature's rule file. The name is derived from the id alone, and the content is
 * rebuilt from the database's rule texts on each GetContent call.
 */
#include "database/SignatureRuleFile.h"

#include <cstdio>

#include "database/CDravenorDatabase.h"

namespace KorvaneConsole {

CSignatureRuleFile::CSignatureRuleFile(CDravenorDatabase& database, int32_t signatureId)
    : CTclFile(FileName(signatureId)), m_database(database), m_signatureId(signatureId) {}

std::string CSignatureRuleFile::FileName(int32_t signatureId) {
    char name[32];
    // For id 42 the name is "CstmSig42.rul"; 32 bytes hold the name for any int32 id, including
    // the minus sign.
    std::snprintf(name, sizeof name, "CstmSig%d.rul", signatureId);
    return name;
}

std::string CSignatureRuleFile::GetContent() {
    std::string content;
    for (const CDravenorDatabase::RuleText& rule : m_database.GetRuleTexts(m_signatureId))
        content += rule.text;
    return content;
}

}  // namespace KorvaneConsole
