"""Regression on scikit-learn's diabetes data, with validation data, early
stopping and the training history plotted.

A linear output node suits regression: it can produce any value, where a
sigmoid output would be stuck between 0 and 1. Needs scikit-learn (the data
ships with it, no download) and matplotlib for the plot.

    python examples/diabetes_regression.py [--fast] [--plot history.png]
"""
import sys

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import morvane
from morvane.callbacks import EarlyStopping

FAST = "--fast" in sys.argv[1:]
PLOT = sys.argv[sys.argv.index("--plot") + 1] if "--plot" in sys.argv[1:] else "diabetes_history.png"

x, y = load_diabetes(return_X_y=True, as_frame=True)  # a pandas DataFrame and Series
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=0)
x_train, x_val, y_train, y_val = train_test_split(x_train, y_train, test_size=0.2, random_state=0)
scale_x = StandardScaler().fit(x_train)
mean, spread = y_train.mean(), y_train.std()

def inputs(frame):
    return scale_x.transform(frame)

def targets(series):
    return (series - mean) / spread

model = morvane.Model(10, 1, output_activation="linear")
model.compile(loss="mse", metrics=["mae"], monitors=["size"])
stopper = EarlyStopping(monitor="val_loss", patience=10, restore_best_weights=True)
history = model.evolve(inputs(x_train), targets(y_train), pop_size=30 if FAST else 100, batch_size=64,
                       epochs=8 if FAST else 150, validation_data=(inputs(x_val), targets(y_val)),
                       callbacks=[stopper], verbose=0)

predicted = model.predict(inputs(x_test))[:, 0] * spread + mean
baseline = LinearRegression().fit(inputs(x_train), y_train).predict(inputs(x_test))
print(f"epochs run: {len(history['loss'])}, best epoch: {stopper.best_epoch + 1}, "
      f"best val_loss: {min(history['val_loss']):.4f}, nodes: {model.size}")
print(f"test R2: morvane {r2_score(y_test, predicted):.3f}, LinearRegression {r2_score(y_test, baseline):.3f}")

try:
    morvane.plot_history(history, PLOT)
    print("history plot written to", PLOT)
except ImportError as error:
    print("no plot:", error)
