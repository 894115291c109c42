/*
 * Checks the registry's refusals and ordering, then the loading of modules through a Context.
 * Small module classes stand in for real ones: one carries any descriptor, one counts its
 * provisionings and one fails validation. The context tests register them in an Engine and pass
 * its descriptors on, the same path the front ends take.
 */
#include "setup/pkg/core/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/errors/testing.h"

namespace hx::setup {
namespace {

// A module whose descriptor the test chooses.
class Bare final : public Module {
 public:
  explicit Bare(ModuleDescriptor d) : d_(std::move(d)) {}
  ModuleDescriptor Descriptor() const override { return d_; }

 private:
  ModuleDescriptor d_;
};

// The instances this factory makes carry an empty descriptor of their own. That is enough, since
// Register and Context take the ID from the registered descriptor and only need New to return an
// object.
ModuleDescriptor Plain(std::string id) {
  return {std::move(id), [] { return std::make_unique<Bare>(ModuleDescriptor{}); }};
}

// A service that counts its provisionings and reads "svc.root".
class CountingService : public Service, public Provisioner {
 public:
  // Static because Modules makes a fresh object on each call, so a count kept per object would
  // miss repeats. It outlives a test, hence the reset to 0 before each use.
  static inline int provisions = 0;
  ModuleDescriptor Descriptor() const override {
    return {"counting", [] { return std::make_unique<CountingService>(); }};
  }
  std::map<std::string, ActionOption> Actions() override { return {}; }
  std::string Label() const override { return "Counting"; }
  hx::Status Provision(Context& context) override {
    // Counted before the setting is read, so a provisioning that fails is counted as well; the
    // retry test depends on this.
    ++provisions;
    auto root = context.Configuration().Require("svc.root");
    if (!root) return std::unexpected(root.error());
    root_ = *root;
    return {};
  }
  std::string root_;
};

// Is no Provisioner, so loading goes straight to Validate, which fails every time.
class Checked final : public Validator {
 public:
  ModuleDescriptor Descriptor() const override {
    return {"checked", [] { return std::make_unique<Checked>(); }};
  }
  hx::Status Validate() override { return hx::Fail("root is not a folder"); }
};

TEST(EngineTest, RegisterRefusesBadDescriptorsAndKeepsNothing) {
  struct Case {
    ModuleDescriptor descriptor;
    std::string error;
  } cases[] = {
      {{"", nullptr}, "module ID cannot be empty"},
      {{"", [] { return std::make_unique<Bare>(ModuleDescriptor{}); }},
       "module ID cannot be empty"},
      {{"x", nullptr}, "module New function cannot be nil"},
      {{"x", [] { return std::unique_ptr<Module>(); }},
       "module New function must return a Module instance"},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so the emptiness check below speaks for this descriptor alone.
    Engine engine = NewEngine();
    auto result = engine.Register(Bare(c.descriptor));
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(engine.Descriptors().empty());
  }
}

TEST(EngineTest, SecondRegistrationOfAnIdFailsAndKeepsTheFirst) {
  Engine engine;
  // Counts calls of the first factory, which later shows whose factory the registry holds.
  int first_made = 0;
  ASSERT_TRUE(engine.Register(Bare({"a", [&] {
    ++first_made;
    return std::make_unique<Bare>(ModuleDescriptor{});
  }})));
  EXPECT_EQ(first_made, 1);  // New is called once to check it
  auto again = engine.Register(Bare(Plain("a")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "module already registered");
  auto d = engine.Descriptors();
  ASSERT_EQ(d.size(), 1u);
  // Calling the stored factory raises the count from 1 to 2, which proves that the refused second
  // registration did not replace the first.
  d[0].New();
  EXPECT_EQ(first_made, 2);
}

TEST(EngineTest, DescriptorsComeInAscendingIdOrder) {
  Engine engine;
  EXPECT_TRUE(engine.Descriptors().empty());
  ASSERT_TRUE(engine.Register(Bare(Plain("zeta"))));
  // Differs from the first ID only in case, so it is a separate entry. In byte order 'Z' (90)
  // comes before 'a' (97), which puts "Zeta" ahead of "alpha".
  ASSERT_TRUE(engine.Register(Bare(Plain("Zeta"))));
  ASSERT_TRUE(engine.Register(Bare(Plain("alpha"))));
  std::vector<std::string> ids;
  for (const auto& d : engine.Descriptors()) ids.push_back(d.ID);
  EXPECT_THAT(ids, ::testing::ElementsAre("Zeta", "alpha", "zeta"));
}

TEST(ContextTest, ModulesOfAKindAreProvisionedOnceAndKept) {
  Engine engine;
  ASSERT_TRUE(engine.Register(CountingService()));
  ASSERT_TRUE(engine.Register(Bare(Plain("plain"))));
  auto config = Config::Parse("svc:\n  root: C:\\hx\n");
  ASSERT_TRUE(config);
  Context context = NewContext(engine.Descriptors(), *config);
  // Reset after registration and just before loading, so that only this context's provisionings
  // count.
  CountingService::provisions = 0;
  auto first = context.Modules<Service>();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  auto second = context.Modules<Service>();
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1u);
  // The same address twice means the second call returned the held instance and not the fresh one
  // it made for the kind test.
  EXPECT_EQ((*first)[0], (*second)[0]);
  EXPECT_EQ(CountingService::provisions, 1);
  EXPECT_EQ(dynamic_cast<CountingService*>((*first)[0])->root_, "C:\\hx");
  // A concrete type is a kind too; the plain module is of neither.
  auto concrete = context.Modules<CountingService>();
  ASSERT_TRUE(concrete);
  ASSERT_EQ(concrete->size(), 1u);
  // Instances are held by ID and not by kind, so asking for the concrete type finds the object
  // already loaded as a Service. The cast gives both sides the same pointer type.
  EXPECT_EQ(static_cast<Service*>((*concrete)[0]), (*first)[0]);
  auto all = context.Modules<Module>();
  ASSERT_TRUE(all);
  // Every module matches here: "counting" is already held, and "plain" is loaded by this call.
  EXPECT_EQ(all->size(), 2u);
}

TEST(ContextTest, FailedProvisioningIsWrappedAndRetriedOnTheNextCall) {
  Engine engine;
  ASSERT_TRUE(engine.Register(CountingService()));
  auto config = Config::Parse("svc:\n  root: \"\"\n");
  ASSERT_TRUE(config);
  Context context(engine.Descriptors(), *config);
  CountingService::provisions = 0;
  auto result = context.Modules<Service>();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "provision module counting: invalid value: svc.root=");
  EXPECT_TRUE(hx::is(result.error(), hx::kInvalidArgument));
  // The failed instance was not kept, so this call provisions a new one and fails again, which
  // brings the count to 2.
  EXPECT_FALSE(context.Modules<Service>());
  EXPECT_EQ(CountingService::provisions, 2);
}

TEST(ContextTest, ValidationFailureIsWrapped) {
  Engine engine;
  ASSERT_TRUE(engine.Register(Checked()));
  // An empty configuration will do, as Checked reads no settings.
  Context context(engine.Descriptors(), Config());
  auto result = context.Modules<Module>();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "validate module checked: root is not a folder");
  // Not of the kind asked for: not made into a loaded module, no failure.
  auto services = context.Modules<Service>();
  ASSERT_TRUE(services);
  EXPECT_TRUE(services->empty());
}

}  // namespace
}  // namespace hx::setup
