// The topology file of corvane-admin apply, without a service: what a good
// file says and the file:line message of each kind of mistake.

#include <gtest/gtest.h>

#include <sstream>

#include "Topology.h"

using namespace CorvaneAdmin;

namespace {

// Goes through the stream form of Topology::parse, so no file is needed; the name passed in is
// what the expected messages start with. A TopologyError is not caught here: it reaches failure(),
// or fails a test that calls this directly.
Topology parse(const std::string& text) {
    std::istringstream in(text);
    return Topology::parse(in, "fed.topology");
}

// Turns the outcome into a string that can be compared: the what() of a TopologyError, or
// "(parsed)" when nothing was thrown. Text that is accepted by mistake therefore shows up as a
// mismatch. An exception of another type is not caught and fails the calling test.
std::string failure(const std::string& text) {
    try {
        parse(text);
    } catch (const TopologyError& ex) {
        return ex.what();
    }
    return "(parsed)";
}

TEST(TopologyTest, ReadsInstancesTopicsAndLinksInAnyOrder) {
    // The links stand before the topics and the topics before the instances, so this text parses
    // only if references are checked after all lines are read, not as each line comes by.
    Topology t = parse(
        "# a federation\n"
        "link a/alerts b/alerts 5   # costly ones stay home\n"
        "link b/alerts a/audit\n"
        "\n"
        "topic a alerts audit\n"
        "topic b alerts\n"
        "instance a corvane-0.corvane:10000\n"
        "instance b   Corvane/TopicManager @ tcp://[::1]:20000  \n"
        "instance c [::1]\n"
        "instance d east.example\n");
    ASSERT_EQ(t.instances.size(), 4u);
    EXPECT_EQ(t.instance("a").manager, "Corvane/TopicManager @ tcp://corvane-0.corvane:10000");
    EXPECT_EQ(t.instance("b").manager, "Corvane/TopicManager @ tcp://[::1]:20000");
    EXPECT_EQ(t.instance("c").manager, "Corvane/TopicManager @ tcp://[::1]:10000");
    EXPECT_EQ(t.instance("d").manager, "Corvane/TopicManager @ tcp://east.example:10000");
    // Each topic name becomes its own entry: "topic a alerts audit" gives two and "topic b alerts"
    // the third, so index 1 is a/audit. Its line is 5 because comment and blank lines are counted
    // too.
    ASSERT_EQ(t.topics.size(), 3u);
    EXPECT_EQ(t.topics[1].instance, "a");
    EXPECT_EQ(t.topics[1].name, "audit");
    EXPECT_EQ(t.topics[1].line, 5);
    ASSERT_EQ(t.links.size(), 2u);
    EXPECT_EQ(t.links[0].from.name, "alerts");
    EXPECT_EQ(t.links[0].to.instance, "b");
    // The cost is read up to the trailing # comment; the second link names no cost and gets 0.
    EXPECT_EQ(t.links[0].cost, 5);
    EXPECT_EQ(t.links[0].line, 2);
    EXPECT_EQ(t.links[1].cost, 0);
}

TEST(TopologyTest, EachMistakeNamesTheFileAndLine) {
    const std::string head = "instance a 127.0.0.1:1\ninstance b 127.0.0.1:2\ntopic a x\ntopic b x y\n";
    // The whole message is compared, so a change of wording in the parser needs the same change
    // here.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"instances a 1.2.3.4\n", "fed.topology:1: unknown statement \"instances\": expected instance, topic or link"},
        {"instance a\n",
         "fed.topology:1: an instance needs a name and a manager: instance NAME "
         "HOST[:PORT] (or a topic manager proxy)"},
        {"instance a/b h\n", "fed.topology:1: bad instance name \"a/b\": use letters, digits, '.', '_' and '-'"},
        {"instance a h:0\n", "fed.topology:1: bad port in \"h:0\": give a number from 1 to 65535"},
        {"instance a h:99999\n", "fed.topology:1: bad port in \"h:99999\": give a number from 1 to 65535"},
        {"instance a [::1\n", "fed.topology:1: bad address \"[::1\": write an IPv6 address as [ADDRESS]:PORT"},
        {"instance a h:1\ninstance a h:2\n", "fed.topology:2: instance \"a\" is defined again (first on line 1)"},
        {"topic a\n",
         "fed.topology:1: a topic line needs an instance and at least one topic "
         "name: topic INSTANCE TOPIC..."},
        {"topic z x\n", "fed.topology:1: unknown instance \"z\": add a line \"instance z HOST[:PORT]\""},
        {head + "topic a y x\n", "fed.topology:5: topic a/x is listed again (first on line 3)"},
        {head + "link a/x\n", "fed.topology:5: a link line is: link INSTANCE/TOPIC INSTANCE/TOPIC [COST]"},
        {head + "link a/x b/x 1 2\n", "fed.topology:5: a link line is: link INSTANCE/TOPIC INSTANCE/TOPIC [COST]"},
        {head + "link ax b/x\n", "fed.topology:5: bad topic \"ax\": write INSTANCE/TOPIC"},
        {head + "link a/ b/x\n", "fed.topology:5: bad topic \"a/\": write INSTANCE/TOPIC"},
        {head + "link a/x b/z\n", "fed.topology:5: topic b/z is not listed: add a line \"topic b z\""},
        {head + "link q/x b/x\n", "fed.topology:5: unknown instance \"q\": add a line \"instance q HOST[:PORT]\""},
        {head + "link a/x a/x\n", "fed.topology:5: link a/x links the topic to itself"},
        {head + "link a/x b/x 2147483648\n",
         "fed.topology:5: bad cost \"2147483648\": give a whole number from -2147483648 to "
         "2147483647"},
        {head + "link a/x b/x 5s\n",
         "fed.topology:5: bad cost \"5s\": give a whole number from -2147483648 to 2147483647"},
        // A topic keys its links by the downstream topic's name.
        {head + "instance c h:3\ntopic c x\nlink a/x b/x\n\nlink a/x c/x 3\n",
         "fed.topology:9: a/x already links to a topic named \"x\" (line 7): a topic has one "
         "link per downstream topic name"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the text
    // printed tells which case failed.
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(TopologyTest, AFileThatCannotBeReadSaysSo) {
    try {
        // Uses load, which takes a path, instead of the stream form. With no line read, the
        // message carries the path but no line number.
        Topology::load("/nonexistent/fed.topology");
        FAIL() << "loaded";
    } catch (const TopologyError& ex) {
        EXPECT_STREQ(ex.what(), "/nonexistent/fed.topology: cannot read the topology file");
    }
}

}  // namespace
