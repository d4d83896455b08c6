# Real-time factor of the mock platform's simulator and the cost of one step by wall count and
# step length.
zintra_add_benchmark(corvex_sim_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/simulator.cpp LIBS corvex_mock_sim)
