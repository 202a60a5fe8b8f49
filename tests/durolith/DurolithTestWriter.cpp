// Writes records to an environment: the other process of the crash and
// multi-process tests.
//   durolith_test_writer HOME ENV ROUND COUNT
// Writes the records of ROUND (see WriterRecords.h) into database "records",
// printing each step's index on standard output once its put returned;
// COUNT 0 means until killed. Exits 0 after COUNT steps, 2 on a failure.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DurolithTestSupport.h"
#include "WriterRecords.h"

int main(int argc, char* argv[]) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s HOME ENV ROUND COUNT\n", argv[0]);
        return 2;
    }
    try {
        const unsigned round = static_cast<unsigned>(std::stoul(argv[3]));
        const unsigned count = static_cast<unsigned>(std::stoul(argv[4]));
        DurolithTest::StringMap map(Durolith::createConnection(DurolithTest::makeCommunicator(argv[1]), argv[2]),
                                    "records");
        DurolithTest::runWriter(map, round, count, [](unsigned i) {
            std::printf("%u\n", i);
            std::fflush(stdout);
        });
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "durolith_test_writer: %s\n", ex.what());
        return 2;
    }
    return 0;
}
