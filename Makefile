# Two commands do everything: `make demo` builds the suite and runs it on the
# bundled demo file area; `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test test-sanitize bench fuzz format format-check clean

all: build

# The Debian packages the build and the tests need (installed when missing).
deps:
	bash tools/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	bash demo/run-demo.sh $(BUILD)/bin

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DKIVO_SANITIZE=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang"

# The index engine against SQLite, then the whole programs against a scripted
# peer (bench/run, bench/README.md).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKIVO_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	build-bench/bin/index_bench
	bench/run --jobs $(JOBS)

fuzz: deps
	bash fuzz/run-fuzz.sh

# Every C++ file in the house format (.clang-format).
format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

format-check: deps
	clang-format --dry-run -Werror $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf build build-sanitize build-bench build-fuzz
