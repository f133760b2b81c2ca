/*
 * Runs the nimbra binary as a child process against a temporary root holding its configuration,
 * the v1 template and card output folders, then checks the exit status, the stdout and stderr
 * lines, and the written global_conf.json. WriteOnly turns on packetForwarderMode so the binary
 * writes and exits; without it the binary writes and then serves. Arguments writes config_ to
 * nimbra.conf at each call, so every change to config_ must come before Run or before constructing
 * a NimbraProcess. SmallFileSystem provides a tmpfs that can be filled to force an out-of-space
 * write.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "ForwarderFixture.h"
#include "Support/FakeForwarder.h"
#include "Support/FreePort.h"
#include "Support/NestedJson.h"
#include "Support/NimbraProcess.h"
#include "Support/ServingConfiguration.h"
#include "Support/TempDir.h"
#include "Utilities/JsonText.h"
#include "Utilities/UdpSocket.h"

namespace {

// A small file system of its own (tmpfs) mounted over `folder` while it
// lives; where this process may not mount one, Mounted() is false.
class SmallFileSystem {
public:
    // mkdir may fail when the folder exists, and that is fine. mount needs privilege; "size=64k"
    // caps the file system so Fill can exhaust it.
    explicit SmallFileSystem(const std::string& folder) : folder_(folder) {
        mkdir(folder.c_str(), 0755);
        mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
    }
    ~SmallFileSystem() {
        // A detached unmount goes ahead even if something still holds the mount.
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    // Copying is removed so only one object ever unmounts the folder.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    // Takes every free block with one file; true once a write found no space.
    bool Fill() {
        // Truncating lets a repeated Fill start from an empty filler file.
        const int descriptor = open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (descriptor < 0) return false;
        const std::string block(4096, 'x');
        bool full = false;
        // At most 1024 blocks of 4096 bytes (4 MiB), far above 64k. The loop stops at the first
        // write refused with ENOSPC; other failures, or running out of blocks, leave `full` false.
        for (int blocks = 0; blocks < 1024 && !full; ++blocks)
            full = write(descriptor, block.data(), block.size()) < 0 && errno == ENOSPC;
        close(descriptor);
        return full;
    }
    // Removing the filler gives its blocks back to the file system.
    void Free() { unlink(Filler().c_str()); }

private:
    std::string Filler() const { return folder_ + "/filler"; }
    std::string folder_;
    bool mounted_ = false;
};

// The nimbra binary started with --lora-path and --lora-eui, in the form that
// only writes (packetForwarderMode) and in the one that writes and serves.
class BlackBoxForwarderConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Card 1's output folder must exist; card 2's is created only by tests that need it.
        root_.Write("out/1/.keep", "");
        const char* source = std::getenv("NIMBRA_SOURCE_DIR");
        // The v1 template is copied from the source tree, so NIMBRA_SOURCE_DIR has to be set.
        ASSERT_NE(source, nullptr);
        root_.Write("opt/lora/global_conf.json",
                    ReadText(std::string(source) + "/src/ForwarderConfig/templates/global_conf.v1.json"));
        config_ = ServingConfiguration(root_, 30);
    }
    void WriteOnly(const std::string& channelPlan) {
        config_["lora"]["packetForwarderMode"] = true;
        config_["packetForwarder"]["channelPlan"] = channelPlan;
        config_["packetForwarder"]["public"] = true;
    }
    std::vector<std::string> Arguments(const std::string& outputDirectory) {
        const std::string file = root_.Write("nimbra.conf", config_.toStyledString());
        std::vector<std::string> arguments = {"-c",          file,
                                              "--var-run",   root_.Path() + "/var",
                                              "--lora-path", outputDirectory,
                                              "--lora-eui",  "01-23-45-67-89-AB-CD-EF"};
        // The second card's EUI is passed only when a test sets `card2Eui_`.
        if (!card2Eui_.empty()) arguments.insert(arguments.end(), {"--lora-eui-2", card2Eui_});
        return arguments;
    }
    int Run(const std::string& outputDirectory) {
        return NimbraProcess::Run(Arguments(outputDirectory), root_.Path(), output_, errors_);
    }
    uint16_t Port(const char* key) { return static_cast<uint16_t>(config_["udp"][key].asUInt()); }
    Json::Value Written() { return ParseJson(ReadText(root_.Path() + "/out/1/global_conf.json")); }
    // Either the configured database path or a lora entry under var counts as the server having
    // started its storage.
    bool DatabaseCreated() {
        return access(config_["db"].asCString(), F_OK) == 0 || access((root_.Path() + "/var/lora").c_str(), F_OK) == 0;
    }

    TempDir root_;
    Json::Value config_{Json::objectValue};
    std::string card2Eui_;
    std::string output_;
    std::string errors_;
};

TEST_F(BlackBoxForwarderConfigTest, WriteOnlyFormWritesTheFileAndExitsWithoutServing) {
    WriteOnly("US915");
    // Holding the server's ports shows that it binds neither.
    UdpSocket upstream;
    UdpSocket downstream;
    ASSERT_TRUE(upstream.Open(Port("upstreamPort"), 0, "127.0.0.1"));
    ASSERT_TRUE(downstream.Open(Port("downstreamPort"), 0, "127.0.0.1"));

    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_ << errors_;
    EXPECT_NE(output_.find("Generating configuration for V1."), std::string::npos) << output_;
    EXPECT_NE(output_.find("Exiting."), std::string::npos) << output_;
    EXPECT_EQ(output_.find("Testing Upstream UDP Port"), std::string::npos) << output_;
    EXPECT_FALSE(DatabaseCreated());
    // With no sub-band set, US915 uses sub-band 1, giving radio_0 902700000 and radio_1 903500000.
    ExpectSubset(Written(), ParseJson("{\"gateway_conf\": {\"gateway_ID\": \"0123456789abcdef\", \"serv_port_up\": " +
                                      std::to_string(Port("upstreamPort")) + "}, \"SX1301_conf\": {\"radio_0\": " +
                                      "{\"freq\": 902700000}, \"radio_1\": {\"freq\": 903500000}, " +
                                      "\"lorawan_public\": true}}"));
    EXPECT_NE(output_.find("Setting ['lora']['frequencySubBand'] not found in config, using sub-band 1"),
              std::string::npos);
}

// Without WriteOnly, the binary writes the file and then keeps serving until signalled.
TEST_F(BlackBoxForwarderConfigTest, WriteThenServeFormWritesTheFileAndAnswersPullData) {
    config_["log"]["level"] = 60;
    NimbraProcess server(Arguments(root_.Path() + "/out"), root_.Path());
    ASSERT_TRUE(server.WaitUntilServing(Port("upstreamPort"))) << server.Output();
    FakeForwarder forwarder(0x0123456789ABCDEFULL);
    // The gateway identifier 0x0123456789ABCDEF matches --lora-eui. The answer is a PULL_ACK:
    // version 2, two token bytes, and identifier 4.
    std::optional<FakeForwarder::Bytes> answer = forwarder.PullUntilAnswered(Port("downstreamPort"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (FakeForwarder::Bytes{2, 0x56, 0x78, 4}));

    const std::string output = server.Output();
    const std::string::size_type generated = output.find("Generating configuration for V1.");
    ASSERT_NE(generated, std::string::npos) << output;
    // The file is written before the receive thread starts, and the serving form never prints
    // "Exiting.".
    EXPECT_LT(generated, output.find("Start GatewayReceive thread"));
    EXPECT_EQ(output.find("Exiting."), std::string::npos);
    // The forwarder is pointed at the server's own port.
    ExpectSubset(Written(), ParseJson("{\"gateway_conf\": {\"serv_port_up\": " + std::to_string(Port("upstreamPort")) +
                                      "}, " + "\"SX1301_conf\": {\"radio_0\": {\"freq\": 868500000}}}"));

    // SIGTERM is expected to end the server with status 0 within 15 s.
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status));
    EXPECT_EQ(status, 0);
}

// A plan naming no region exits 1 and writes no file. The message differs depending on whether
// frequencyBand is set.
TEST_F(BlackBoxForwarderConfigTest, UnknownChannelPlanExitsOneWithoutAFile) {
    WriteOnly("EU433");
    config_["packetForwarder"]["frequencyBand"] = "EU868";
    EXPECT_EQ(Run(root_.Path() + "/out"), 1) << output_;
    EXPECT_NE(output_.find("Channel plan [EU433] names no region"), std::string::npos) << output_;
    EXPECT_NE(errors_.find("No packet forwarder configuration written to [" + root_.Path() + "/out]"),
              std::string::npos)
        << errors_;
    EXPECT_EQ(output_.find("Exiting."), std::string::npos);
    EXPECT_EQ(access((root_.Path() + "/out/1/global_conf.json").c_str(), F_OK), -1);

    WriteOnly("EU433");
    config_["packetForwarder"].removeMember("frequencyBand");
    EXPECT_EQ(Run(root_.Path() + "/out"), 1) << output_;
    EXPECT_NE(output_.find("Unsupported channel plan"), std::string::npos) << output_;
}

// With the template gone, both lookups are logged and the file is still written. spi_device is
// expected absent without the template.
TEST_F(BlackBoxForwarderConfigTest, MissingTemplateIsReportedAndTheWritersOwnKeysWritten) {
    WriteOnly("EU868");
    unlink((root_.Path() + "/opt/lora/global_conf.json").c_str());
    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_;
    EXPECT_NE(output_.find("Did not find default global_conf.json in /var/config/lora/"), std::string::npos);
    EXPECT_NE(output_.find("Failed to load default global_conf.json from /opt/lora/"), std::string::npos);
    const Json::Value written = Written();
    EXPECT_EQ(written["SX1301_conf"]["radio_0"]["freq"], 868500000);
    EXPECT_FALSE(written["gateway_conf"].isMember("spi_device"));
}

// The template is outside JSON: as deep as is read it is taken, one level
// deeper it is said and passed over like a missing one.
TEST_F(BlackBoxForwarderConfigTest, TemplateIsReadAtTheDeepestNestingAndPassedOverDeeper) {
    // Nesting JsonNestingLimit - 1 levels under "x" is still loaded and copied into the output.
    // One level more is reported, and the template is then treated as missing.
    WriteOnly("EU868");
    const std::string path = root_.Path() + "/opt/lora/global_conf.json";
    Json::Value deep = ParseJson(ReadText(path));
    deep["x"] = ParseJson(NestedJson(JsonNestingLimit - 1));
    root_.Write("opt/lora/global_conf.json", deep.toStyledString());
    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_;
    EXPECT_NE(output_.find("Loaded default global_conf.json from /opt/lora/"), std::string::npos) << output_;
    EXPECT_EQ(Written()["x"], deep["x"]);

    deep["x"] = ParseJson(NestedJson(JsonNestingLimit));
    root_.Write("opt/lora/global_conf.json", deep.toStyledString());
    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_;
    EXPECT_NE(output_.find("Template /opt/lora/global_conf.json not read: JSON nested deeper than 16 levels"),
              std::string::npos)
        << output_;
    EXPECT_NE(output_.find("Failed to load default global_conf.json from /opt/lora/"), std::string::npos);
    EXPECT_FALSE(Written().isMember("x"));
}

// The card folder does not exist, so the write fails. The failure goes to stdout, and stderr names
// the output folder; the run exits 1 without "Exiting.".
TEST_F(BlackBoxForwarderConfigTest, UnwritableOutputFolderExitsOne) {
    WriteOnly("EU868");
    EXPECT_EQ(Run(root_.Path() + "/absent"), 1) << output_;
    EXPECT_NE(
        output_.find("Cannot write packet forwarder configuration [" + root_.Path() + "/absent/1/global_conf.json]"),
        std::string::npos)
        << output_;
    EXPECT_NE(errors_.find("No packet forwarder configuration written to [" + root_.Path() + "/absent]"),
              std::string::npos)
        << errors_;
    EXPECT_EQ(output_.find("Exiting."), std::string::npos);
}

// Card 1's file is still written; card 2's missing folder alone makes the run exit 1. Once out/2
// exists the same run succeeds.
TEST_F(BlackBoxForwarderConfigTest, WriteOnlyRunWhoseSecondCardFailedExitsOne) {
    WriteOnly("EU868");
    card2Eui_ = "11-22-33-44-55-66-77-88";
    // Card 2's folder is missing: its file cannot be written.
    EXPECT_EQ(Run(root_.Path() + "/out"), 1) << output_;
    EXPECT_EQ(Written()["gateway_conf"]["gateway_ID"], "0123456789abcdef");
    const std::string failure =
        "Cannot write packet forwarder configuration [" + root_.Path() + "/out/2/global_conf.json]: No such file";
    EXPECT_NE(output_.find(failure), std::string::npos) << output_;
    EXPECT_NE(errors_.find(failure), std::string::npos) << errors_;
    EXPECT_EQ(output_.find("Exiting."), std::string::npos);

    root_.Write("out/2/.keep", "");
    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_ << errors_;
    EXPECT_NE(output_.find("Exiting."), std::string::npos);
}

// A forwarder file kept elsewhere behind a link: the link stays and the file
// it leads to gets the new configuration.
TEST_F(BlackBoxForwarderConfigTest, LinkedFileKeepsItsLinkAndTheFileItLeadsToIsWritten) {
    // The link stays a link, the file it leads to receives the new content, and neither folder is
    // left with extra entries.
    WriteOnly("EU868");
    const std::string kept = root_.Write("config/global_conf.json", "{}");
    const std::string link = root_.Path() + "/out/1/global_conf.json";
    ASSERT_EQ(symlink(kept.c_str(), link.c_str()), 0);
    EXPECT_EQ(Run(root_.Path() + "/out"), 0) << output_ << errors_;
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(ParseJson(ReadText(kept))["gateway_conf"]["gateway_ID"], "0123456789abcdef");
    EXPECT_EQ(FolderEntries(root_.Path() + "/config"), std::vector<std::string>{"global_conf.json"});
    EXPECT_EQ(FolderEntries(root_.Path() + "/out/1").size(), 2u);  // .keep and the link
}

// A write that runs out of space leaves the file it would replace as it was.
TEST_F(BlackBoxForwarderConfigTest, FullFileSystemKeepsTheOldFileByteForByteAndExitsOne) {
    // The output root is the small tmpfs; without privilege to mount it the test is skipped.
    const std::string output = root_.Path() + "/small";
    SmallFileSystem small(output);
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    ASSERT_EQ(mkdir((output + "/1").c_str(), 0755), 0);
    const std::string file = output + "/1/global_conf.json";
    WriteOnly("EU868");
    // A first EU868 run fills in the file whose bytes must survive the failed write.
    ASSERT_EQ(Run(output), 0) << output_ << errors_;
    const std::string before = ReadText(file);
    ASSERT_FALSE(before.empty());

    WriteOnly("US915");
    // With no free blocks the US915 write fails, and the old EU868 file must remain unchanged with
    // no leftover entry beside it.
    ASSERT_TRUE(small.Fill());
    EXPECT_EQ(Run(output), 1) << output_;
    EXPECT_EQ(ReadText(file), before);
    const std::string failure = "Cannot write packet forwarder configuration [" + file +
                                "]: No space left on device, the previous file is kept";
    EXPECT_NE(output_.find(failure), std::string::npos) << output_;
    EXPECT_NE(errors_.find(failure), std::string::npos) << errors_;
    EXPECT_EQ(output_.find("Exiting."), std::string::npos);
    EXPECT_EQ(FolderEntries(output + "/1"), std::vector<std::string>{"global_conf.json"});

    // With space back, the same US915 run succeeds and replaces the file in place (radio_0
    // 902700000).
    small.Free();
    EXPECT_EQ(Run(output), 0) << output_ << errors_;
    EXPECT_EQ(ParseJson(ReadText(file))["SX1301_conf"]["radio_0"]["freq"], 902700000);
    EXPECT_EQ(FolderEntries(output + "/1"), std::vector<std::string>{"global_conf.json"});
}

}  // namespace
