/*
 * Holds the test binary's one local stack in a static, started lazily by the first localStack()
 * call, which exports its deployment file as VELMORA_DEPLOYMENT and has a Qt post routine destroy
 * the stack when the application object goes away. LocalStackTest wipes the stack before each
 * case.
 */
#include "common/local_stack.h"

#include "stack/stack_error.h"

#include <QCoreApplication>

#include <cstdlib>
#include <memory>
#include <string>

namespace velmora::testing {
namespace {

std::unique_ptr<stack::LocalStack>& instance()
{
    static std::unique_ptr<stack::LocalStack> stack;
    return stack;
}

std::string& startFailure()
{
    static std::string failure;
    return failure;
}

void stopStack()
{
    instance().reset();
}

} // namespace

stack::LocalStack& localStack()
{
    auto& stack = instance();
    if (stack)
        return *stack;
    // A stack that failed once fails every later case at once instead of each waiting.
    if (!startFailure().empty())
        throw stack::StackError(startFailure());
    try {
        auto started = std::make_unique<stack::LocalStack>();
        started->start();
        ::setenv("VELMORA_DEPLOYMENT", started->deploymentFile().toLocal8Bit().constData(), 1);
        // The stack is stored only once start() and setenv are through, so a throw leaves
        // instance() empty and the message recorded in startFailure() for every later call.
        stack = std::move(started);
        qAddPostRoutine(stopStack);
    } catch (const std::exception& error) {
        startFailure() = std::string("the local stack did not start: ") + error.what();
        throw stack::StackError(startFailure());
    }
    return *stack;
}

Json songClip(const std::string& id, double hz, int seconds)
{
    return {{"kind", "song"}, {"id", id}, {"tone", hz}, {"seconds", seconds}};
}

Json announcementClip(const std::string& userId, const std::string& id, const std::string& text, int seconds)
{
    return {{"kind", "announcement"}, {"userId", userId}, {"id", id}, {"speak", text}, {"seconds", seconds}};
}

void LocalStackTest::SetUp()
{
    localStack().wipe();
}

} // namespace velmora::testing
