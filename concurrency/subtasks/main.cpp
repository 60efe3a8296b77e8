// Sends the query "Query" to the search back-ends at once and prints the
// value dump of their answers.

#include <cstdio>
#include <utility>
#include <vector>

#include "fanout/subtasks/divide_and_conquer.hpp"
#include "fanout/value/dump.hpp"
#include "search_backends.hpp"

int main() {
  const std::vector<fanout::Evaluator> evaluators{google, yahoo, bing};
  const fanout::Value query = fanout::Value::Text("Query");
  auto [out, errs] = fanout::DivideAndConquer(query, evaluators);
  fanout::Dump(stdout, fanout::Value::FromList(std::move(out)));
  return 0;
}
