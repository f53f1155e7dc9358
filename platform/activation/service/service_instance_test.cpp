// activation.clients as the instance keeps it: written when the set of processes with
// registrations changes, and left alone while running objects come and go in processes that are
// in it already.
#include "platform/activation/service/service_instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace activation::service {
namespace {

class ServiceInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-instance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    files_.directory = directory_;
    files_.reference = directory_ + "/activation.ref";
    files_.runLock = directory_ + "/activation.lock";
    files_.startLock = directory_ + "/activation.start.lock";
    files_.clients = directory_ + "/activation.clients";
    bool alreadyRunning = true;
    Result<std::unique_ptr<ServiceInstance>> claimed = ServiceInstance::Claim(files_, &alreadyRunning);
    ASSERT_TRUE(claimed) << claimed.error().message;
    ASSERT_FALSE(alreadyRunning);
    instance_ = std::move(claimed).value();
  }
  void TearDown() override {
    instance_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  // Whether the name still names the file that was open as fd: a rewrite renames a new file over
  // it. The open descriptor keeps the old inode, so its number cannot be given to the new one.
  bool SameFile(int fd) const {
    struct stat now {}, kept {};
    return ::stat(files_.clients.c_str(), &now) == 0 && ::fstat(fd, &kept) == 0 && now.st_ino == kept.st_ino;
  }
  int Open() const { return ::open(files_.clients.c_str(), O_RDONLY | O_CLOEXEC); }
  std::string Text() const {
    std::ifstream in(files_.clients);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string directory_;
  protocol::RuntimeFiles files_;
  std::unique_ptr<ServiceInstance> instance_;
};

TEST_F(ServiceInstanceTest, TheClientsFileIsRewrittenOnlyWhenTheSetOfProcessesChanges) {
  const ClientProcess server{4242, 1001};
  const ClientProcess other{4343, 1002};

  instance_->WriteClients({server});
  ASSERT_EQ(Text(), "4242 1001\n");
  const int first = Open();
  ASSERT_GE(first, 0);

  // One write for each object a part server makes and drops, as its running-object entries
  // come and go, is what this saves.
  for (int i = 0; i < 3; ++i) instance_->WriteClients({server});
  EXPECT_TRUE(SameFile(first)) << "the same set was written again";

  instance_->WriteClients({server, other});
  EXPECT_EQ(Text(), "4242 1001\n4343 1002\n");
  EXPECT_FALSE(SameFile(first));

  const int second = Open();
  instance_->WriteClients({server});
  EXPECT_EQ(Text(), "4242 1001\n");
  EXPECT_FALSE(SameFile(second));

  instance_->WriteClients({});
  EXPECT_EQ(Text(), "");
  ::close(first);
  ::close(second);
}

TEST_F(ServiceInstanceTest, AClientsFileOfAnEarlierServiceIsReplacedByTheFirstWrite) {
  {
    std::ofstream old(files_.clients);
    old << "99 7\n";
  }
  EXPECT_EQ(instance_->ReadClients(), (std::vector<ClientProcess>{{99, 7}}));
  instance_->WriteClients({});
  EXPECT_EQ(Text(), "") << "the list of a service that ended is no list of this one's";
}

}  // namespace
}  // namespace activation::service
