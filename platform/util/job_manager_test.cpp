/*
 * Tests the job manager with fake jobs that end, or fail, only when a test says so. FakeJobFactory
 * keeps every job it makes, so a test can still inspect one that the manager has dropped, and
 * numbers the jobs through their total count. Scenario joins such a factory to a manager and turns
 * the XML job list back into short state lines by looking those numbers up. Most behaviour is
 * checked by a table of steps and expected lists; separate tests cover logging, the exact XML,
 * copying and the lock shared between managers.
 */
#include "platform/util/job_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/misc/testing/log_capture.h"
#include "platform/testing/fake_job_activity.h"

namespace Nelvor::Util {
namespace {

using testing::FakeJobActivity;

// Makes fake jobs and holds on to them. The mutex guards the list of jobs, as made() may be called
// while another thread runs the manager; failNextStart is not guarded and has to be set before the
// call that uses it.
class FakeJobFactory : public JobFactory {
 public:
  std::shared_ptr<NelvorJobActivity> makeMediaJob(const std::string& folder, bool recurse,
                                                  bool transcode) override {
    return remember(std::make_shared<FakeJobActivity>(folder, FakeJobActivity::Kind::kMedia,
                                                      recurse, transcode));
  }
  std::shared_ptr<NelvorJobActivity> makeLiveStreamJob(const std::string& path) override {
    return remember(std::make_shared<FakeJobActivity>(path, FakeJobActivity::Kind::kLiveStream));
  }
  bool isMediaJob(const NelvorJobActivity& job) const override {
    // The cast is to a reference, so a job of another type throws std::bad_cast instead of being
    // taken for a live stream.
    return dynamic_cast<const FakeJobActivity&>(job).kind() == FakeJobActivity::Kind::kMedia;
  }

  // Every job made, in order; a job made next throws when started with failNextStart.
  std::vector<std::shared_ptr<FakeJobActivity>> made() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it without holding the mutex.
    return made_;
  }
  bool failNextStart = false;

 private:
  // Prepares a new job and records it. The start failure has to be set here, since the manager
  // starts the job soon after the factory returns it, and the flag is cleared so that just one job
  // is affected.
  std::shared_ptr<FakeJobActivity> remember(std::shared_ptr<FakeJobActivity> job) {
    job->failStart(failNextStart);
    failNextStart = false;
    std::lock_guard lock(mutex_);
    // The size is read before the job is added, so the first job gets total 0, the second 1, which
    // are also their positions in made_.
    job->setCounts(static_cast<std::int32_t>(made_.size()), 0);  // the total tells jobs apart
    made_.push_back(job);
    return job;
  }
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeJobActivity>> made_;
};

struct ListedJob {
  std::string id, folder, total, completed, type;
};

// Takes the job list apart with a strict pattern, so a changed element order, an unknown type or
// an unescaped "<" in a folder fails the calling test.
std::vector<ListedJob> parseJobList(const std::string& xml) {
  static const std::regex kJob(
      "<job><id>([0-9]+)</id><folder>([^<]*)</folder><total>(-?[0-9]+)</total>"
      "<completed>(-?[0-9]+)</completed><type>(mediajob|livestreamjob)</type></job>");
  std::vector<ListedJob> jobs;
  std::string rest = xml;
  EXPECT_TRUE(rest.starts_with("<jobs>") && rest.ends_with("</jobs>")) << xml;
  // Cuts off "<jobs>" (6 characters) and "</jobs>" (7), 13 together; an empty list leaves an empty
  // string.
  rest = rest.substr(6, rest.size() - 13);
  std::smatch m;
  // Each match must begin exactly where the previous one ended. Anything unexpected between two
  // jobs therefore stops the loop and stays in the rest, which the check below reports.
  while (std::regex_search(rest, m, kJob, std::regex_constants::match_continuous)) {
    // The fields are copied out before the next line replaces the text the matches point into.
    jobs.push_back({m[1], m[2], m[3], m[4], m[5]});
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "") << xml;
  return jobs;
}

// A job manager over fake jobs; jobs are named by the order in which they were made.
struct Scenario {
  // Must be declared before the manager, which is initialised from it.
  std::shared_ptr<FakeJobFactory> factory = std::make_shared<FakeJobFactory>();
  JobManager manager{factory};

  // The reference stays valid after the manager drops the job, because the factory still holds it.
  // An index not yet made throws std::out_of_range.
  FakeJobActivity& job(std::size_t index) { return *factory->made().at(index); }
  std::vector<std::string> ids() {
    std::vector<std::string> ids;
    for (const auto& listed : parseJobList(manager.getJobList())) ids.push_back(listed.id);
    return ids;
  }
  std::string live(const std::string& path) {
    std::string id;
    manager.startLiveStreamJob(path, id);
    return id;
  }
  // Lets a running job end on its own and waits until its run is over.
  void finish(std::size_t index) {
    job(index).finish();
    // Without this wait a following clearJobs() could still see the job running and keep it.
    job(index).wait();
  }
  // The listed jobs as "<folder> <type> <state> starts=<n> stops=<n>", in list order.
  std::vector<std::string> listed() {
    auto made = factory->made();
    std::vector<std::string> out;
    for (const auto& entry : parseJobList(manager.getJobList())) {
      // The total is the job's position among those made, so an entry with total 2 is the third
      // job. This breaks if a test changes the counts, which is why the XML test does not use it.
      const auto& job = *made.at(std::stoul(entry.total));
      EXPECT_EQ(entry.folder, job.getFolder());
      EXPECT_EQ(entry.type,
                job.kind() == FakeJobActivity::Kind::kMedia ? "mediajob" : "livestreamjob");
      // Running is asked first, so a job counts as done only once its run is over. One that is
      // neither running nor complete is waiting.
      const char* state = job.isRunning() ? "running" : job.isComplete() ? "done" : "queued";
      out.push_back(entry.folder + " " + entry.type + " " + state + " starts=" +
                    std::to_string(job.starts()) + " stops=" + std::to_string(job.stops()));
    }
    return out;
  }
};

// Runs each row on a fresh Scenario and compares the whole list at the end. Numbers given to job()
// and finish() are positions in the order of making, including jobs made by a requeue; numbers
// given to ids() are positions in the current list.
TEST(JobManagerTest, RunsOneJobAtATimeAndLiveStreamsPreEmptThem) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> steps;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"a media job on an empty list starts at once; a second one waits",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
       },
       {"C:\\a mediajob running starts=1 stops=0", "C:\\b mediajob queued starts=0 stops=0"}},
      {"a live stream stops the media job and queues it again behind itself",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         // Stops job 0, starts the stream as job 1 and queues job 2 for the same folder. The
         // expected line with no starts and no stops is therefore the new job, not the stopped
         // one.
         s.live("C:\\v.mkv");
       },
       {"C:\\v.mkv livestreamjob running starts=1 stops=0",
        "C:\\a mediajob queued starts=0 stops=0"}},
      {"the requeued media job waits for the stream to end and the list to be cleared",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.live("C:\\v.mkv");
         s.manager.startMediaProcessJob("C:\\b");
         // Job 1 is the stream; job 2 is the requeued one for the first folder and job 3 the one
         // for the second.
         s.finish(1);
         // The end of a job starts nothing by itself; it takes the clearJobs() call below.
         EXPECT_EQ(s.job(2).starts(), 0);
         s.manager.clearJobs(true);
       },
       {"C:\\a mediajob running starts=1 stops=0", "C:\\b mediajob queued starts=0 stops=0"}},
      {"a second live stream replaces the first; nothing is queued again",
       [](Scenario& s) {
         s.live("C:\\v1.mkv");
         s.live("C:\\v2.mkv");
         // The first stream has already left the list, so it is looked at through the factory.
         EXPECT_EQ(s.job(0).stops(), 1);
         EXPECT_TRUE(s.job(0).isComplete());
       },
       {"C:\\v2.mkv livestreamjob running starts=1 stops=0"}},
      {"a live stream with only queued and finished jobs stops nothing",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startIndexJob("C:\\b");
         s.finish(0);
         s.live("C:\\v.mkv");
       },
       {"C:\\a mediajob done starts=1 stops=0", "C:\\b mediajob queued starts=0 stops=0",
        "C:\\v.mkv livestreamjob running starts=1 stops=0"}},
      {"stopping a queued job removes it without stopping it",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         // The first job still runs, so the attempt to start a next one does nothing.
         s.manager.stopJob(s.ids()[1]);
         EXPECT_EQ(s.job(1).stops(), 0);
       },
       {"C:\\a mediajob running starts=1 stops=0"}},
      {"stopping a job starts the oldest listed one, even a finished one",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         s.manager.startMediaProcessJob("C:\\c");
         s.finish(0);
         s.manager.stopJob(s.ids()[2]);
       },
       {"C:\\a mediajob running starts=2 stops=0", "C:\\b mediajob queued starts=0 stops=0"}},
      {"stopping the running job removes it and starts the next",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         s.manager.stopJob(s.ids()[0]);
         EXPECT_EQ(s.job(0).stops(), 1);
       },
       {"C:\\b mediajob running starts=1 stops=0"}},
      {"stopping an id not listed still starts the next job",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         s.finish(0);
         s.manager.clearJobs(false);
         // The list was cleared without starting anything, so the job still waits and the start
         // below can only come from stopJob().
         EXPECT_EQ(s.job(1).starts(), 0);
         s.manager.stopJob("123");
       },
       {"C:\\b mediajob running starts=1 stops=0"}},
      {"clearing without starting empties a finished list and starts nothing",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.finish(0);
         s.manager.clearJobs(false);
       },
       {}},
      {"clearing with start next starts the queued job behind the finished one",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         s.finish(0);
         s.manager.clearJobs(true);
       },
       {"C:\\b mediajob running starts=1 stops=0"}},
      {"stopping all jobs ends the running one and keeps those that never ran",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.manager.startMediaProcessJob("C:\\b");
         // The stopped job is complete and is removed. The queued one never ran, is therefore not
         // complete, and is not started either.
         s.manager.stopAllJobs();
         EXPECT_EQ(s.job(0).stops(), 1);
       },
       {"C:\\b mediajob queued starts=0 stops=0"}},
      {"a failing stop and wait are passed over; the job then stays listed",
       [](Scenario& s) {
         s.manager.startMediaProcessJob("C:\\a");
         s.job(0).failStop(true);
         // With both failures set, stopJob() leaves the job listed and running with one stop
         // counted. The live stream then tries again, which makes two, starts beside it and still
         // queues a new job for the folder.
         s.job(0).failWait(true);
         s.manager.stopJob(s.ids()[0]);
         std::string id;
         s.manager.startLiveStreamJob("C:\\v.mkv", id);
         EXPECT_FALSE(id.empty());
       },
       {"C:\\a mediajob running starts=1 stops=2",
        "C:\\v.mkv livestreamjob running starts=1 stops=0",
        "C:\\a mediajob queued starts=0 stops=0"}},
      {"a job that gets no thread is not listed",
       [](Scenario& s) {
         s.factory->failNextStart = true;
         // The exception comes out of start(), before the job enters the list, so the index job
         // below finds nothing running and starts at once.
         EXPECT_THROW(s.manager.startMediaProcessJob("C:\\a"), Poco::NoThreadAvailableException);
         s.manager.startIndexJob("C:\\b");
       },
       {"C:\\b mediajob running starts=1 stops=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s;
    c.steps(s);
    EXPECT_EQ(s.listed(), c.listed);
    // Lifts the forced wait failure before the Scenario is destroyed, because a job that still
    // runs is waited for when it goes away.
    for (auto& job : s.factory->made()) job->failWait(false);
  }
}

TEST(JobManagerTest, LogsEachStepOnItsLogger) {
  hx::testing::LogCapture log("JobManager");
  Scenario s;
  s.manager.startMediaProcessJob("C:\\a");
  s.manager.startIndexJob("C:\\b");
  s.live("C:\\v.mkv");
  // Job 2 is the stream; jobs 0 and 1 are the first media job and the queued index job, and job 3
  // is the requeued media job.
  s.finish(2);
  // Removes the stream, which leaves two entries, as the log line says, and starts the index job
  // as the older of them.
  s.manager.clearJobs(true);
  // Stops the index job and clears the list without starting a next job, so no "Figuring out" line
  // follows and the requeued media job stays queued.
  s.manager.stopAllJobs();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "JobManager: Starting Media Job",
                "JobManager: Queueing Index Job: C:\\b Existing Job already running now. ",
                "JobManager: Stopping running Job, as live stream needs resources",
                "JobManager: Wait Begin",
                "JobManager: Wait Complete",
                "JobManager: Requeueing stopped media process job",
                "JobManager: Queueing Media Job: Existing Job already running now",
                "JobManager: Figuring out next job to start... List has: 2",
                "JobManager: No Jobs Running. Starting Next Job: C:\\b",
                "JobManager: Stopping all Jobs",
                "JobManager: Stopping job...",
                "JobManager: Wait Begin",
                "JobManager: Wait Complete",
            }));
  EXPECT_EQ(s.listed(), std::vector<std::string>{"C:\\a mediajob queued starts=0 stops=0"});
}

TEST(JobManagerTest, AnIndexJobWhileNothingRunsStartsAtOnce) {
  hx::testing::LogCapture log("JobManager");
  Scenario s;
  s.manager.startIndexJob("C:\\b");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"JobManager: Starting Index Job C:\\b"});
  EXPECT_EQ(s.listed(), std::vector<std::string>{"C:\\b mediajob running starts=1 stops=0"});
}

TEST(JobManagerTest, MediaAndIndexJobsAreMadeWithTheirOptions) {
  Scenario s;
  s.manager.startMediaProcessJob("C:\\a");
  s.manager.startIndexJob("C:\\b");
  // Both options come from the one wholeTree flag of startJob(): true for media jobs, false for
  // index jobs.
  EXPECT_TRUE(s.job(0).recurse());
  EXPECT_TRUE(s.job(0).transcode());
  EXPECT_FALSE(s.job(1).recurse());
  EXPECT_FALSE(s.job(1).transcode());
}

TEST(JobManagerTest, TheJobListIsWrittenByteForByte) {
  // This clock moves only when told to, so the three jobs below are made in the same microsecond
  // and their ids must differ by the counting rule alone.
  auto clock = std::make_shared<ManualClock>();
  auto factory = std::make_shared<FakeJobFactory>();
  JobManager manager(factory, clock);
  EXPECT_EQ(manager.getJobList(), "<jobs></jobs>");
  // Mixes the five XML special characters with a control character and text that already looks
  // like a character reference. The latter must come out as "&amp;#x41;", so that a reader gets
  // the original text back.
  manager.startMediaProcessJob("C:\\R&D <new>\\\"x\" 'y' \x01 &#x41;");
  std::string liveId;
  manager.startLiveStreamJob("C:\\v.mkv", liveId);
  // Position 0 is the media job that was stopped and removed; 1 is the stream and 2 the requeued
  // media job.
  factory->made()[1]->setCounts(1, 0);
  factory->made()[2]->setCounts(12, 5);

  // Ids: the clock in 100-ns units since the UUID epoch; the same microsecond gives the next
  // number.
  const auto micros = static_cast<std::uint64_t>(clock->now().epochMicroseconds());
  const std::string first = std::to_string((micros + 12219292800000000ULL) * 10);
  const std::string second = std::to_string((micros + 12219292800000000ULL) * 10 + 1);
  const std::string third = std::to_string((micros + 12219292800000000ULL) * 10 + 2);
  // The first id is no longer in the list; it serves to check the length that keeps text order
  // equal to number order.
  EXPECT_EQ(first.size(), 18u);
  EXPECT_EQ(liveId, second);
  EXPECT_EQ(manager.getJobList(),
            "<jobs><job><id>" + second +
                "</id><folder>C:\\v.mkv</folder><total>1</total><completed>0</completed>"
                "<type>livestreamjob</type></job><job><id>" +
                third +
                "</id><folder>C:\\R&amp;D &lt;new&gt;\\&quot;x&quot; &apos;y&apos; &#x01; "
                "&amp;#x41;</folder><total>12</total><completed>5</completed>"
                "<type>mediajob</type></job></jobs>");

  // A later microsecond counts from the clock again.
  clock->advance(Poco::Timespan(0, 1));
  manager.startIndexJob("C:\\b");
  auto listed = parseJobList(manager.getJobList());
  ASSERT_EQ(listed.size(), 3u);
  // One microsecond is ten units, so this id lies 10 above the first and 8 above the third and
  // needs no correction.
  EXPECT_EQ(listed[2].id, std::to_string((micros + 1 + 12219292800000000ULL) * 10));
}

TEST(JobManagerTest, ACopySharesTheJobsOfItsSource) {
  auto factory = std::make_shared<FakeJobFactory>();
  JobManager source(factory);
  source.startMediaProcessJob("C:\\a");
  JobManager copy(source);
  EXPECT_EQ(copy.getJobList(), source.getJobList());
  // Erases the entry from the copy's own map. The map is copied, while the jobs in it are shared,
  // so the source sees the job end but keeps its entry.
  copy.stopJob(parseJobList(copy.getJobList())[0].id);
  // The copy stopped the job they share and forgot it; the source still lists it, finished.
  EXPECT_EQ(copy.getJobList(), "<jobs></jobs>");
  EXPECT_TRUE(factory->made()[0]->isComplete());
  EXPECT_EQ(parseJobList(source.getJobList()).size(), 1u);

  JobManager other(factory);
  other = source;
  EXPECT_EQ(other.getJobList(), source.getJobList());
  auto& self = other;
  // Assigns the manager to itself through a second name; the list must come out unchanged.
  other = self;
  EXPECT_EQ(other.getJobList(), source.getJobList());
  source.clearJobs(false);
  EXPECT_EQ(source.getJobList(), "<jobs></jobs>");
  // The cleared job stays listed here, since each manager removes entries from its own list only.
  EXPECT_EQ(parseJobList(other.getJobList()).size(), 1u);
}

// Shows that the lock belongs to the process and not to one manager. The fake's stop count tells
// when the stopper thread has reached stop(), and by then it holds the lock until the job ends.
TEST(JobManagerTest, EveryManagerWaitsWhileOneWaitsForAStoppedJob) {
  Scenario s;
  s.manager.startMediaProcessJob("C:\\a");
  s.job(0).failStop(true);  // the stop is lost: the wait lasts until the job finishes
  std::thread stopper([&] { s.manager.stopJob(s.ids()[0]); });
  while (s.job(0).stops() == 0) std::this_thread::yield();

  JobManager other(std::make_shared<FakeJobFactory>());
  // Needs a thread of its own: a deferred call would not run until get() and would report
  // "deferred" instead of a time-out.
  auto listing = std::async(std::launch::async, [&] { return other.getJobList(); });
  // The other manager has an empty list of its own, so only the shared lock can hold it up this
  // long.
  EXPECT_EQ(listing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Ends the job, so the wait in stopJob() returns, the entry is removed and the lock is released
  // for the listing.
  s.job(0).finish();
  stopper.join();
  EXPECT_EQ(listing.get(), "<jobs></jobs>");
  EXPECT_EQ(s.manager.getJobList(), "<jobs></jobs>");
}

}  // namespace
}  // namespace Nelvor::Util
