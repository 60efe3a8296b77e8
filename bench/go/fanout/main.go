// The same fan-out in Go, for bench/go/compare.sh: one goroutine per
// evaluator, a channel for results and one for failures, and a gather that
// selects on both until every evaluator has answered.
//
//	go_fanout trivial N   one call of N evaluators that answer at once;
//	                      prints "ns_per_call=..."
//	go_fanout sleep N MS  calls of N evaluators that sleep MS milliseconds;
//	                      prints "first_x_sleep=... x_sleep=..." (the first
//	                      call, and the best of the three that follow)
//	go_fanout once N MS   one such call, its results printed a line each: the
//	                      whole program's work, for a program against program
package main

import (
	"errors"
	"fmt"
	"os"
	"strconv"
	"strings"
	"testing"
	"time"
)

type evaluator func(query string) (string, error)

// Runs every evaluator on its own goroutine and gathers one outcome from
// each, as results and failures arrive.
func divideAndConquer(query string, evaluators []evaluator) ([]string, []error) {
	results := make(chan string, len(evaluators))
	failures := make(chan error, len(evaluators))
	for _, evaluate := range evaluators {
		go func(evaluate evaluator) {
			if result, err := evaluate(query); err != nil {
				failures <- err
			} else {
				results <- result
			}
		}(evaluate)
	}
	out := make([]string, 0, len(evaluators))
	var errs []error
	for range evaluators {
		select {
		case result := <-results:
			out = append(out, result)
		case err := <-failures:
			errs = append(errs, err)
		}
	}
	return out, errs
}

var errNever = errors.New("never")

func echo(query string) (string, error) {
	if len(query) == 0 {
		return "", errNever
	}
	return strings.Clone(query), nil
}

func sleeper(d time.Duration) evaluator {
	return func(query string) (string, error) {
		time.Sleep(d)
		return echo(query)
	}
}

func repeat(e evaluator, n int) []evaluator {
	evaluators := make([]evaluator, n)
	for i := range evaluators {
		evaluators[i] = e
	}
	return evaluators
}

// The positive number that argument `at` holds; exits with usage help when
// there is none.
func positiveArg(at int, name string) int {
	if len(os.Args) <= at {
		fmt.Fprintln(os.Stderr, "usage: go_fanout trivial N | go_fanout sleep N MS | go_fanout once N MS")
		os.Exit(2)
	}
	value, err := strconv.Atoi(os.Args[at])
	if err != nil || value <= 0 {
		fmt.Fprintln(os.Stderr, name, "must be a positive number")
		os.Exit(2)
	}
	return value
}

func main() {
	n := positiveArg(2, "N")
	switch os.Args[1] {
	case "trivial":
		evaluators := repeat(echo, n)
		result := testing.Benchmark(func(b *testing.B) {
			for i := 0; i < b.N; i++ {
				out, _ := divideAndConquer("Query", evaluators)
				if len(out) != n {
					b.Fatal("lost an outcome")
				}
			}
		})
		fmt.Printf("ns_per_call=%d\n", result.NsPerOp())
	case "sleep":
		d := time.Duration(positiveArg(3, "MS")) * time.Millisecond
		evaluators := repeat(sleeper(d), n)
		call := func() float64 {
			start := time.Now()
			out, _ := divideAndConquer("Query", evaluators)
			if len(out) != n {
				fmt.Fprintln(os.Stderr, "lost an outcome")
				os.Exit(1)
			}
			return float64(time.Since(start)) / float64(d)
		}
		first := call()
		best := call()
		for i := 0; i < 2; i++ {
			if x := call(); x < best {
				best = x
			}
		}
		fmt.Printf("first_x_sleep=%.3f x_sleep=%.3f\n", first, best)
	case "once":
		d := time.Duration(positiveArg(3, "MS")) * time.Millisecond
		out, errs := divideAndConquer("Query", repeat(sleeper(d), n))
		for _, result := range out {
			fmt.Println(result)
		}
		for _, err := range errs {
			fmt.Println(err)
		}
	default:
		fmt.Fprintln(os.Stderr, "unknown case", os.Args[1])
		os.Exit(2)
	}
}
