// N concurrent GETs with Go's net/http, one goroutine per request, for
// bench/http/compare.sh: go_http_client N URL... Request i goes to URL i mod
// the number of URLs. Prints the same line as http_clients.
package main

import (
	"bufio"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"
)

func statusField(field string) int64 {
	file, err := os.Open("/proc/self/status")
	if err != nil {
		return 0
	}
	defer file.Close()
	scanner := bufio.NewScanner(file)
	for scanner.Scan() {
		line := scanner.Text()
		if strings.HasPrefix(line, field) {
			value, _ := strconv.ParseInt(strings.Fields(line[len(field):])[0], 10, 64)
			return value
		}
	}
	return 0
}

func cpuSeconds() float64 {
	var usage syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &usage)
	return float64(usage.Utime.Sec+usage.Stime.Sec) + float64(usage.Utime.Usec+usage.Stime.Usec)/1e6
}

func main() {
	n, _ := strconv.Atoi(os.Args[1])
	urls := os.Args[2:]
	transport := &http.Transport{MaxIdleConns: n, MaxIdleConnsPerHost: n, DisableCompression: true}
	client := &http.Client{Transport: transport}

	rssBefore := statusField("VmRSS:")
	var peakThreads, peakRss, peakFds, looks int64
	done := make(chan struct{})
	sampled := make(chan struct{})
	go func() {
		for {
			select {
			case <-done:
				close(sampled)
				return
			default:
			}
			if t := statusField("Threads:"); t > peakThreads {
				peakThreads = t
			}
			if r := statusField("VmRSS:"); r > peakRss {
				peakRss = r
			}
			// Listing thousands of descriptors costs more than the rest:
			// every 25th look.
			if looks%25 == 0 {
				if entries, err := os.ReadDir("/proc/self/fd"); err == nil && int64(len(entries)) > peakFds {
					peakFds = int64(len(entries))
				}
			}
			looks++
			time.Sleep(2 * time.Millisecond)
		}
	}()

	cpuBefore := cpuSeconds()
	start := time.Now()
	var ok int64
	var wg sync.WaitGroup
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(url string) {
			defer wg.Done()
			response, err := client.Get(url)
			if err != nil {
				return
			}
			io.Copy(io.Discard, response.Body)
			response.Body.Close()
			if response.StatusCode == 200 {
				atomic.AddInt64(&ok, 1)
			}
		}(urls[i%len(urls)])
	}
	wg.Wait()
	wall := time.Since(start)
	cpu := cpuSeconds() - cpuBefore
	close(done)
	<-sampled
	fmt.Printf("ok=%d wall_ms=%.1f cpu_s=%.3f peak_threads=%d peak_fds=%d rss_per_request_kib=%.2f\n", ok,
		float64(wall.Microseconds())/1000, cpu, peakThreads, peakFds, float64(peakRss-rssBefore)/float64(n))
	if ok != int64(n) {
		os.Exit(1)
	}
}
