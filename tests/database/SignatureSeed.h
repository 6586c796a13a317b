// The signature rows that the rule-file queries and the configuration download are tested
// on, for agent 5 (a member of group 11): 300 unchanged for long, 301 changed lately, both
// assigned to the agent; 302 lately withdrawn from it; 303 assigned through group 11 and
// lately withdrawn from the agent itself (so still its signature).
//
// Thread-safety: constant data.
#pragma once

#include <array>

namespace KorvaneTest {

inline constexpr std::array<const char*, 3> kChangedSignatureRows = {
    "INSERT INTO Signature (SignatureId, SignatureTypeId, Verified, LastModifiedOn) VALUES "
    "(300, 1, 1, '2000-01-01 00:00:00'), (301, 1, 1, '2030-01-01 00:00:00'), "
    "(302, 1, 1, '2000-01-01 00:00:00'), (303, 1, 1, '2030-01-01 00:00:00')",
    "INSERT INTO SignatureAgent2 VALUES (5, 300, 0, '2000-01-01 00:00:00'), (5, 301, 0, NULL), "
    "(5, 302, 1, '2030-01-01 00:00:00'), (5, 303, 1, '2030-01-01 00:00:00')",
    "INSERT INTO SignatureAgentGroup2 VALUES (11, 303, 0, '2000-01-01 00:00:00')",
};

}  // namespace KorvaneTest
