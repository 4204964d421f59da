/*
 * Maps each agent method name to its Agent member function in one static array and returns a span
 * over it, so the table lives for the whole program and names are kept exactly as spelled.
 */
#include "cli/agent_methods.h"

namespace ostrel::cli {

std::span<const AgentMethod> agentMethods() {
  static const AgentMethod kMethods[] = {
      {"version", &Agent::version},
      {"session", &Agent::session},
      {"login.code", &Agent::loginCode},
      {"login.verify", &Agent::loginVerify},
      {"login.profile", &Agent::loginProfile},
      {"logout", &Agent::logout},
      {"me", &Agent::me},
      {"claim", &Agent::claim},
      {"check", &Agent::check},
      {"release", &Agent::release},
      {"start", &Agent::start},
      {"stop", &Agent::stop},
  };
  return kMethods;
}

}  // namespace ostrel::cli
