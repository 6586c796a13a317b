// The firewall and network-protection exchange (114 to 118, 121) on a real listener and
// the test's database: the 213 reply and its conditions, the change indicators taken by
// the reply and given back when it fails, the reported state stored after the reply,
// firewall events, the protection switch, the data-map entries of firewall rules
// (lifetimes) and network signatures, and refused requests.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tests/database/FaultyOdbc.h"
#include "tests/server/handlers/HandlerServerFixture.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;

namespace {

// The reported modes of a 114 request.
std::unique_ptr<KorDataMap> Modes(int32_t ipsOpMode, int32_t firewallOpMode, bool nipsStatus,
                                  bool firewallStatus) {
    // Key 61 holds the IPS mode, 63 the firewall mode, 65 the network-protection status and 67 the
    // firewall status. Later tests leave out 61 or 67 to provoke a missing-field refusal.
    auto modes = std::make_unique<KorDataMap>();
    modes->setInt32(61, ipsOpMode);
    modes->setInt32(63, firewallOpMode);
    modes->setBool(65, nipsStatus);
    modes->setBool(67, firewallStatus);
    return modes;
}

// The SQL timestamp literal of a time, in the local time the facade reads timestamps in.
std::string Timestamp(int64_t time) {
    // Converting to local time makes the facade, which reads timestamps as local time, get back
    // the same seconds. The quotes are part of the format, so the result drops straight into SQL.
    // The 32-byte buffer holds the 21 characters this produces.
    const time_t t = static_cast<time_t>(time);
    struct tm local {};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "'%Y-%m-%d %H:%M:%S'", &local);
    return text;
}

// The entries of an array of maps by the integer under key.
std::map<int32_t, const KorDataMap*> ByKey(const DataValue* value, uint16_t key) {
    // Uses EXPECT rather than ASSERT because gtest's ASSERT cannot return a map. On a bad value
    // the map comes back empty, so later counts fail instead of dereferencing null. A repeated key
    // keeps the last element.
    std::map<int32_t, const KorDataMap*> entries;
    const auto* array = dynamic_cast<const ArrayValue*>(value);
    EXPECT_NE(array, nullptr);
    if (array == nullptr) return entries;
    for (const auto& element : *array) {
        const auto* map = dynamic_cast<const KorDataMap*>(element.get());
        EXPECT_NE(map, nullptr);
        if (map != nullptr) entries[map->getInt32(key)] = map;
    }
    return entries;
}

class FirewallExchange : public KorvaneTest::HandlerServerTest {
protected:
    // The console asks agent 5 for IPS mode 1 with network protection on and firewall
    // mode 2 with the firewall on; the agent last reported firewall mode 0, both off.
    void SetUp() override {
        HandlerServerTest::SetUp();
        if (HasFatalFailure()) return;
        // The requested firewall mode (2) differs from the reported one (0), while the IPS mode
        // agrees (1 and 1). That difference is what makes the first exchange below announce a
        // firewall change.
        Exec(
            "UPDATE Agent SET IPSOpMode=1, IPSRequestedOpMode=1, NIPSRequestedStatus=1, "
            "FirewallOpMode=0, FirewallRequestedOpMode=2, FirewallRequestedStatus=1, NIPSStatus=0, "
            "FirewallStatus=0, IsFWNIPSEnabled=1 WHERE AgentId=5");
    }

    // Every rule gets the same fixed columns, which the rule-entry checks in the first test read
    // back. Only the reaction, rule type, hhmm interval and definition time vary. The link row
    // ties the rule to agent 5.
    void AddFirewallRule(int32_t id, int32_t reaction, int32_t ruleType, int32_t timeInterval,
                         int64_t definitionDate) {
        Exec(
            "INSERT INTO FirewallRule (FirewallRuleID, RuleName, IsEnabled, Reaction, Direction, IPProtocol, "
            "NonIPProtocol, RemoteAddrType, RemoteIPAddr, RemoteServiceType, RemoteService, "
            "LocalServiceType, "
            "LocalService, RuleType, Process, TimeInterval, IsLogEnabled, DefinitionDate) VALUES (" +
            std::to_string(id) + ", 'rule', 1, " + std::to_string(reaction) +
            ", 2, 6, 0, 1, '10.0.0.0/8', 2, " + "'80', 3, '1024-2048', " + std::to_string(ruleType) +
            ", 'C:\\app.exe', " + std::to_string(timeInterval) + ", 1, " + Timestamp(definitionDate) + ")");
        Exec("INSERT INTO FirewallRuleExtAgent VALUES (" + std::to_string(id) + ", 5)");
    }

    // Sends a 114 request and reads its 213 reply.
    std::unique_ptr<CDataMapResponse> Exchange(CSocket& socket, std::unique_ptr<KorDataMap> modes) {
        const CHeader request(kAgent, 1, 1, 114);
        SendData(socket, request, modes.get());
        return RecvData(socket, request, 213);
    }
    // The cached modes as a 116 request returns them. Requests on one connection are
    // served in order, so whatever an earlier request stored after its reply is in.
    std::unique_ptr<CDataMapResponse> CachedModes(CSocket& socket) {
        const CHeader request(kAgent, 1, 1, 116);
        SendData(socket, request, nullptr);
        return RecvData(socket, request, 214);
    }

    static std::map<uint16_t, bool> Indicators(const KorDataMap& reply) {
        std::map<uint16_t, bool> indicators;
        // The indicators are the booleans under 91. Each key found there is copied, so a missing
        // or extra indicator changes the map being compared.
        const KorDataMap* changes = reply.getMap(91);
        EXPECT_NE(changes, nullptr);
        if (changes == nullptr) return indicators;
        for (const auto& [key, value] : changes->entries()) indicators[key] = changes->getBool(key);
        return indicators;
    }
};

TEST_F(FirewallExchange, DifferingFirewallModeSendsTheRulesAndTheReportedStateIsStoredAfterwards) {
    AddFirewallRule(1, 2, 0, 0, 0);  // never sent
    AddFirewallRule(20, 2, 0, 130, 0);
    AddFirewallRule(21, 1, 0, 0, 0);
    StartServer();
    // A wake-up still queued for the agent is dropped once it calls in.
    m_triggers->Trigger(Agent().entry(), m_clock.Now() + 60, 1);
    ASSERT_TRUE(Agent()->TriggerOutstanding.load());

    auto socket = Connect();
    // IPS as requested; firewall mode 3 where 2 is requested.
    const auto reply = Exchange(*socket, Modes(1, 3, true, true));
    ASSERT_NE(reply->map(), nullptr);
    const KorDataMap& map = *reply->map();
    // Only 82 is set: the reported firewall mode 3 differs from the requested 2, while the IPS
    // mode and both statuses match.
    EXPECT_EQ(Indicators(map), (std::map<uint16_t, bool>{{81, false}, {82, true}, {83, false}, {84, false}}));
    const KorDataMap* modes = map.getMap(92);
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->size(), 8u);
    // The 2 under 64 and the true under 68 match the requested firewall mode and status set in
    // SetUp. The 0 under 63 is the reported mode from before this exchange.
    EXPECT_EQ(modes->getInt32(63), 0) << "the modes as stored before this exchange";
    EXPECT_EQ(modes->getInt32(64), 2);
    EXPECT_TRUE(modes->getBool(68));
    const auto rules = ByKey(map.getArray(93), 15);
    EXPECT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules.count(1), 0u);
    ASSERT_EQ(rules.count(20), 1u);
    // Every key of a rule entry.
    const KorDataMap& rule = *rules.at(20);
    EXPECT_EQ(rule.size(), 15u);
    EXPECT_TRUE(rule.getBool(10));
    EXPECT_EQ(rule.getInt32(23), 2);
    EXPECT_EQ(rule.getInt32(3), 6);
    EXPECT_EQ(rule.getInt32(25), 1);
    EXPECT_EQ(rule.getString(26), "10.0.0.0/8");
    EXPECT_EQ(rule.getInt32(28), 2);
    EXPECT_EQ(rule.getString(29), "80");
    EXPECT_EQ(rule.getInt32(30), 3);
    EXPECT_EQ(rule.getString(31), "1024-2048");
    EXPECT_EQ(rule.getInt32(35), 0);
    EXPECT_EQ(rule.getString(33), "C:\\app.exe");
    EXPECT_EQ(rule.getInt32(45), 5400);
    EXPECT_TRUE(rule.getBool(43));
    EXPECT_EQ(rule.getInt32(4), 0);
    EXPECT_FALSE(rules.at(21)->getBool(10)) << "reaction 1 does not block";
    EXPECT_FALSE(map.contains(94));
    EXPECT_FALSE(Agent()->TriggerOutstanding.load()) << "the queued wake-up is void";

    // Read on the same connection, so the store that follows the reply has already happened. The
    // cache and the Agent row then both show the reported 3, on and on.
    const auto stored = CachedModes(*socket);
    EXPECT_EQ(stored->map()->getInt32(63), 3);
    EXPECT_TRUE(stored->map()->getBool(65));
    EXPECT_TRUE(stored->map()->getBool(67));
    EXPECT_EQ(AgentColumn("FirewallOpMode"), 3);
    EXPECT_EQ(AgentColumn("NIPSStatus"), 1);
    EXPECT_EQ(AgentColumn("FirewallStatus"), 1);

    // Once the agent runs what the console asks for, nothing is announced.
    const auto settled = Exchange(*socket, Modes(1, 2, true, true));
    EXPECT_EQ(Indicators(*settled->map()),
              (std::map<uint16_t, bool>{{81, false}, {82, false}, {83, false}, {84, false}}));
    EXPECT_FALSE(settled->map()->contains(93));
    EXPECT_FALSE(settled->map()->contains(94));
}

TEST_F(FirewallExchange, IndicatorsAreTakenByTheReplyAndGivenBackWhenItFails) {
    AddFirewallRule(20, 2, 0, 0, 0);
    StartServer();
    // Sets both flags, so a reply that fails must hand them back.
    Agent()->FirewallRulesChanged.store(true);
    Agent()->NetworkSeveritiesChanged.store(true);
    auto socket = Connect();
    {
        KorvaneTest::FaultyOdbc odbc;
        // Making the first statement fail breaks the reply before it is sent. The client therefore
        // gets a protocol error and the connection closes.
        odbc.failExecAt = 1;  // the firewall rules
        const CHeader request(kAgent, 1, 1, 114);
        SendData(*socket, request, Modes(1, 2, true, true).get());
        CHeader reply;
        EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
        ExpectClosed(*socket);
    }
    EXPECT_TRUE(Agent()->FirewallRulesChanged.load());
    EXPECT_TRUE(Agent()->NetworkSeveritiesChanged.load());
    // The mode flags stay false because the reported 1/2/on/on match what was requested, so there
    // was nothing to give back for them.
    EXPECT_FALSE(Agent()->FirewallModeChanged.load());
    EXPECT_FALSE(Agent()->IPSModeChanged.load());
    EXPECT_EQ(AgentColumn("FirewallOpMode"), 0) << "nothing stored without a reply";

    socket = Connect();
    const auto reply = Exchange(*socket, Modes(1, 2, true, true));
    // With no fault, the two restored flags appear as 81 and 84, their data (93 and 94) is sent,
    // and taking them clears both flags.
    EXPECT_EQ(Indicators(*reply->map()),
              (std::map<uint16_t, bool>{{81, true}, {82, false}, {83, false}, {84, true}}));
    EXPECT_TRUE(reply->map()->contains(93));
    EXPECT_TRUE(reply->map()->contains(94));
    EXPECT_FALSE(Agent()->FirewallRulesChanged.load());
    EXPECT_FALSE(Agent()->NetworkSeveritiesChanged.load());
}

TEST_F(FirewallExchange, AFailedStoreAfterTheReplyKeepsTheConnectionInStep) {
    StartServer();
    auto socket = Connect();
    {
        KorvaneTest::FaultyOdbc odbc;
        // This commit comes after the reply, so the reply still arrives. The failure must not
        // produce a second, late reply on the connection.
        odbc.failCommitAt = 1;  // the reported state's write
        const auto reply = Exchange(*socket, Modes(1, 3, true, true));
        EXPECT_TRUE(reply->map()->contains(93));
        // The next request on the connection is answered, not met by a late error reply.
        const auto cached = CachedModes(*socket);
        // A failed write leaves the cache at the stored 0 rather than the reported 3.
        EXPECT_EQ(cached->map()->getInt32(63), 0) << "the cache keeps what is stored";
    }
    EXPECT_EQ(AgentColumn("FirewallOpMode"), 0);
    const auto records = m_records->records();
    // The failure is logged exactly once, as an error that names agent 5.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, SeverityError);
    EXPECT_EQ(records[0].source, "CFirewallExchangeProtocolHandler::HandleSession");
    EXPECT_EQ(records[0].Detail("AgentId"), "5");

    // The same exchange without a fault stores 3 in both the cache and the row.
    Exchange(*socket, Modes(1, 3, true, true));
    EXPECT_EQ(CachedModes(*socket)->map()->getInt32(63), 3);
    EXPECT_EQ(AgentColumn("FirewallOpMode"), 3);
}

struct LifetimeCase {
    int32_t id;
    int32_t ruleType;
    // hhmm: 130 means 1 h 30 min, 5400 seconds.
    int32_t timeInterval;             // hhmm
    int64_t definedAgo;               // seconds before the server's time
    std::optional<int32_t> lifetime;  // none: not sent
};

TEST_F(FirewallExchange, FirewallRuleLifetimes) {
    // Traced cases. Rule 4: 45 min gives 2700, and its age is ignored. Rule 5: 2 h (7200) minus
    // 1800 elapsed gives 5400. Rule 6: 3600 minus 3600 gives 0 and is still sent, while one more
    // second drops the rule. Rule 8: a future definition gives the full 600, not 1200. Rule 9: 23
    // h 59 min gives 86340.
    const LifetimeCase cases[] = {
        {2, 0, 0, 0, 0},
        {3, 0, 130, 999'999, 5400},  // only RuleType 1 counts the time since its definition
        {4, 2, 45, 999'999, 2700},
        {5, 1, 200, 1800, 5400},
        {6, 1, 100, 3600, 0},             // just run out
        {7, 1, 100, 3601, std::nullopt},  // run out
        {8, 1, 10, -600, 600},            // defined ahead of the server's clock
        {9, 0, 2359, 0, 86340},
        {1, 0, 100, 0, std::nullopt},  // rule 1 is never sent
    };
    const int64_t now = 1'750'000'000;
    // A fixed clock makes each definition date exactly now minus definedAgo, so the remaining
    // seconds are exact.
    m_clock.Set(now);
    for (const auto& c : cases) AddFirewallRule(c.id, 2, c.ruleType, c.timeInterval, now - c.definedAgo);
    StartServer();
    auto socket = Connect();
    // A 117 request has no body, and its 215 reply carries the rule array itself as the value, not
    // a map.
    const CHeader request(kAgent, 1, 1, 117);
    SendData(*socket, request, nullptr);
    const auto reply = RecvData(*socket, request, 215);
    const auto rules = ByKey(reply->value(), 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (!c.lifetime) {
            EXPECT_EQ(rules.count(c.id), 0u);
            continue;
        }
        ASSERT_EQ(rules.count(c.id), 1u);
        EXPECT_EQ(rules.at(c.id)->getInt32(45), *c.lifetime);
    }
}

TEST_F(FirewallExchange, NetworkSignatureEntries) {
    // 400 severity 2; 401 switched off (severity 0); 402 excepted; 403 with two source
    // exceptions; 404 at a level no reaction exists for.
    Exec(
        "INSERT INTO Signature (SignatureId, IsNetworkSignature, AccessLevel, DefaultSeverityLevelId) VALUES "
        "(400, 1, 1, 2), (401, 1, 1, 0), (402, 1, 1, 3), (403, 1, 1, 4), (404, 1, 1, 5)");
    Exec("INSERT INTO SignatureExtAgent VALUES (400, 5), (401, 5), (402, 5), (403, 5), (404, 5)");
    // The policy sets reactions 5 to 8. In the expectations, severity 2 maps to 6, 3 to 7 and 4 to
    // 8, while severities 0 and 5, which have no policy reaction, get 1.
    Exec(
        "INSERT INTO Policy (PolicyId, ReactionInfo, ReactionLow, ReactionMedium, ReactionHigh) VALUES (7, "
        "5, 6, 7, 8)");
    Exec("INSERT INTO PolicyExtAgent VALUES (7, 5)");
    Exec("INSERT INTO Exception (ExceptionId) VALUES (50), (51), (52)");
    Exec("INSERT INTO ExceptionExtAgent VALUES (50, 5), (51, 5), (52, 5)");
    Exec("INSERT INTO ExceptionAltSignature VALUES (50, 402), (51, 403), (52, 403)");
    Exec("INSERT INTO ExceptionParameter VALUES (51, 'source', '10.0.0.1'), (52, 'source', '10.0.0.2')");
    StartServer();
    auto socket = Connect();
    const CHeader request(kAgent, 1, 1, 118);
    SendData(*socket, request, nullptr);
    const auto reply = RecvData(*socket, request, 216);
    const auto signatures = ByKey(reply->value(), 71);

    struct Expected {
        int32_t severity;
        int32_t reaction;
        bool enabled;
        std::set<std::string> sources;
    };
    const std::map<int32_t, Expected> expected = {
        {400, {2, 6, true, {}}},  {401, {0, 1, false, {}}},
        {402, {3, 7, false, {}}}, {403, {4, 8, true, {"10.0.0.1", "10.0.0.2"}}},
        {404, {5, 1, true, {}}},
    };
    // All five signatures linked to agent 5 are sent, including the disabled and excepted ones.
    ASSERT_EQ(signatures.size(), expected.size());
    for (const auto& [id, e] : expected) {
        SCOPED_TRACE(id);
        ASSERT_EQ(signatures.count(id), 1u);
        const KorDataMap& entry = *signatures.at(id);
        EXPECT_EQ(entry.size(), 5u);
        EXPECT_EQ(entry.getInt32(74), e.severity);
        EXPECT_EQ(entry.getInt32(2), e.reaction);
        EXPECT_EQ(entry.getBool(73), e.enabled);
        std::set<std::string> sources;
        // The sources come comma-joined in no fixed order, hence the set. A missing key yields
        // "?", which fails the comparison, while an empty string yields an empty set.
        std::istringstream text(entry.getString(75).value_or("?"));
        for (std::string value; std::getline(text, value, ',');) sources.insert(value);
        EXPECT_EQ(sources, e.sources);
    }
}

TEST_F(FirewallExchange, FirewallEventsAreStoredInArrayOrder) {
    StartServer();
    // Every event has the same fields except its rule id under 15, which is what the stored order
    // is checked by.
    auto events = [](std::initializer_list<int32_t> ruleIds) {
        auto array = std::make_unique<ArrayValue>();
        for (const int32_t ruleId : ruleIds) {
            auto event = std::make_unique<KorDataMap>();
            for (const uint16_t key : {1, 2, 3, 4, 7, 8}) event->setInt32(key, 1);
            event->setString(5, "10.0.0.2");
            event->setString(6, "10.0.0.3");
            event->setByte(9, 1);
            event->setString(12, "C:\\app.exe");
            event->setString(14, "2005-03-01 12:00:00");
            event->setInt32(15, ruleId);
            array->add(std::move(event));
        }
        return array;
    };
    auto socket = Connect();
    const CHeader request(kAgent, 1, 1, 115);
    SendData(*socket, request, events({7, 3, 9}).get());
    ExpectOk(*socket, request);
    EXPECT_EQ(
        QueryText("SELECT string_agg(FirewallRuleID::text, ',' ORDER BY FirewallEventId) FROM FirewallEvent "
                  "WHERE AgentID=5"),
        "7,3,9");

    // A batch with a malformed event stores none of it.
    auto malformed = events({11, 12});
    // An Int32Value where an event map is expected makes the batch malformed. The count of 3 shows
    // that even 11 and 12, placed before it, were not kept.
    malformed->add(std::make_unique<Int32Value>(13));
    SendData(*socket, request, malformed.get());
    CHeader reply;
    EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM FirewallEvent"), 3);
}

struct ProtectionCase {
    bool enabled;
    int32_t nipsStatus;
    int32_t firewallStatus;
    int32_t firewallOpMode;
};

TEST_F(FirewallExchange, ProtectionSwitch) {
    const ProtectionCase cases[] = {{true, 1, 1, 3}, {false, 0, 0, 0}};
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        // Each case starts from the opposite switch setting, with both statuses on and firewall
        // mode 3. The request therefore always changes the setting.
        Exec("UPDATE Agent SET NIPSStatus=1, FirewallStatus=1, FirewallOpMode=3, IsFWNIPSEnabled=" +
             std::string(c.enabled ? "0" : "1") + " WHERE AgentId=5");
        {
            auto agent = Agent();
            // The row was changed behind the cache, so the cache is synced before the request. The
            // handle goes out of scope before connecting.
            Facade().SyncCache(agent.entry());
        }
        auto socket = Connect();
        KorDataMap request;
        request.setBool(104, c.enabled);
        const CHeader header(kAgent, 1, 1, 121);
        SendData(*socket, header, &request);
        ExpectOk(*socket, header);
        EXPECT_EQ(AgentColumn("IsFWNIPSEnabled"), c.enabled ? 1 : 0);
        // Enabling keeps the reported 1, 1 and 3. Disabling resets both statuses and the firewall
        // mode to 0, in the row and in the cache alike.
        EXPECT_EQ(AgentColumn("NIPSStatus"), c.nipsStatus);
        EXPECT_EQ(AgentColumn("FirewallStatus"), c.firewallStatus);
        EXPECT_EQ(AgentColumn("FirewallOpMode"), c.firewallOpMode);
        EXPECT_EQ(Agent().record().GetBit("IsFWNIPSEnabled"), c.enabled);
        const auto cached = CachedModes(*socket);
        EXPECT_EQ(cached->map()->getBool(65), c.nipsStatus != 0);
        EXPECT_EQ(cached->map()->getBool(67), c.firewallStatus != 0);
        EXPECT_EQ(cached->map()->getInt32(63), c.firewallOpMode);
    }
}

struct RefusedCase {
    int32_t bodyType;
    int32_t agentId;
    std::optional<uint16_t> missingKey;  // a request map without this key; none: a full request
    int32_t errorCode;
    std::string message;
};

TEST_F(FirewallExchange, RefusedRequestsChangeNothing) {
    const std::string invalid =
        "CConfigAckProtocolHandler::HandleSession: agent has sent an invalid agent id";
    const std::string missing = "KorDataMap::getData field does not exist";
    // Agent id 0 is refused for every body type, with message text shared by all of them except
    // 111. The unknown agent 99 comes back as the error code. A request without key 61, 67 or 104
    // fails on the missing field.
    const RefusedCase cases[] = {
        {114, 0, {}, 0, invalid},
        {115, 0, {}, 0, invalid},
        {116, 0, {}, 0, invalid},
        {117, 0, {}, 0, invalid},
        {118, 0, {}, 0, invalid},
        {121, 0, {}, 0, invalid},
        {113, 0, {}, 0, invalid},
        {111, 0, {}, 0, "CCustomRuleFilesProtocolHandler::HandleSession: agent has sent an invalid agent id"},
        {114, 99, {}, 99, "CDravenorDatabase::GetAgent(): possibly incorrect AgentId not found in cache."},
        {114, kAgent, 61, 0, missing},
        {114, kAgent, 67, 0, missing},
        {121, kAgent, 104, 0, missing},
    };
    StartServer();
    Agent()->FirewallRulesChanged.store(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bodyType << " from " << c.agentId);
        auto socket = Connect();
        const CHeader header(c.agentId, 1, 1, c.bodyType);
        // The reported modes would store firewall mode 3 and the switch would turn protection off.
        KorDataMap request;
        if (c.missingKey != 61) request.setInt32(61, 1);
        if (c.missingKey != 63) request.setInt32(63, 3);
        if (c.missingKey != 65) request.setBool(65, true);
        if (c.missingKey != 67) request.setBool(67, true);
        if (c.missingKey != 104) request.setBool(104, false);
        // 111 and 113 are sent as raw bodies: an empty one, and two big-endian 32-bit words, 1 and
        // 0.
        if (c.bodyType == 111) {
            SendRaw(*socket, header, "");
        } else if (c.bodyType == 113) {
            SendRaw(*socket, header, KorvaneTest::BE32(1) + KorvaneTest::BE32(0));
        } else {
            SendData(*socket, header, &request);
        }
        ExpectErrorReply(*socket, c.errorCode, c.message);
        ExpectClosed(*socket);
    }
    EXPECT_TRUE(Agent()->FirewallRulesChanged.load());
    EXPECT_EQ(AgentColumn("FirewallOpMode"), 0);
    EXPECT_EQ(AgentColumn("IsFWNIPSEnabled"), 1);
}

}  // namespace
