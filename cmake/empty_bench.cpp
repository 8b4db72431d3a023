// Keeps vorn_bench buildable before any package has a benchmark.
