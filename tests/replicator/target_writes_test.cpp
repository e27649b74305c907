// Rows written to the target while the next ones are read: a row the
// target refuses, in the first batch of a page or in the batch that ends it,
// fails the table with the target's own error, and the target keeps exactly
// the pages committed before it, in page order; the next pass completes it.
#include <gtest/gtest.h>

#include <string>

#include "replicator_fixture.h"

namespace replicator_test {
namespace {

class TargetWrites : public ReplicatorTest {};

struct RefusedCase {
    const char* name;
    int refusedId;
};

// Pages of 5,000 rows go out in batches of up to 4,000: id 22,222 lies in
// the first batch of the fifth page, id 24,500 in the batch that ends it.
const RefusedCase kRefusedCases[] = {
    {"InThePagesFirstBatch", 22222},
    {"InTheBatchThatEndsThePage", 24500},
};

TEST_F(TargetWrites, ARowTheTargetRefusesFailsTheTableAndLeavesTheWholePagesBeforeIt)
{
    pageRows = 5000;
    for (const RefusedCase& c : kRefusedCases) {
        SCOPED_TRACE(c.name);
        for (const std::string& db : {src, dst}) {
            Sql("drop database if exists `" + db + "`");
            Sql("create database `" + db + "` character set utf8mb4");
        }
        SourceSql("create table calls (id int primary key, v varchar(20), n int, ts datetime, key by_ts (ts))");
        // Runs of three equal ts, ids running against ts within each run.
        SourceSql("insert into calls select seq, concat('v', seq), seq % 7, '2020-01-01' + interval (seq - 1) div 3 "
                  "second from seq_1_to_30000");
        SourceSql("update calls set id = -id");
        TargetSql("create table calls (id int, v varchar(20), n int, ts datetime)");
        TargetSql("create trigger refuse before insert on calls for each row if new.id = -" +
                  std::to_string(c.refusedId) + " then signal sqlstate '45000' set message_text = 'refused here'; "
                                                "end if");

        Recorder first;
        Pass(first);
        bool reported = false;
        for (const std::string& t : first.texts)
            reported = reported ||
                (t.rfind("Error during data replication: ", 0) == 0 && t.find("refused here") != std::string::npos);
        EXPECT_TRUE(reported);
        EXPECT_FALSE(first.Has("Processing table calls (100%)"));
        const std::string prefix = "select id, v, n, ts from calls order by ts, id";
        EXPECT_EQ(Client(dst, "select count(*) from calls"), "20000\n");
        EXPECT_EQ(Client(dst, prefix), Client(src, prefix + " limit 20000"));

        TargetSql("drop trigger refuse");
        Recorder second;
        Pass(second);
        EXPECT_TRUE(second.Has("Processing table calls (100%)"));
        EXPECT_EQ(Client(dst, prefix), Client(src, prefix));
    }
}

} // namespace
} // namespace replicator_test
