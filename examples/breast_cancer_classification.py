"""Binary classification on scikit-learn's breast cancer data with the
"binary_crossentropy" loss and the "accuracy" metric.

A sigmoid output node gives a probability; accuracy counts an output above
0.5 as the positive class. Needs scikit-learn (the data ships with it).

    python examples/breast_cancer_classification.py [--fast]
"""
import sys

from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler

import morvane
from morvane.callbacks import EarlyStopping

FAST = "--fast" in sys.argv[1:]

x, y = load_breast_cancer(return_X_y=True)
x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.25, random_state=0, stratify=y)
x_train, x_val, y_train, y_val = train_test_split(x_train, y_train, test_size=0.2, random_state=0, stratify=y_train)
scale = StandardScaler().fit(x_train)
x_train, x_val, x_test = scale.transform(x_train), scale.transform(x_val), scale.transform(x_test)

model = morvane.Model(30, 1, output_activation="sigmoid")
model.compile(loss="binary_crossentropy", metrics=["accuracy"])
history = model.evolve(x_train, y_train, pop_size=20 if FAST else 60, batch_size=64, epochs=5 if FAST else 60,
                       validation_data=(x_val, y_val), verbose=0,
                       callbacks=[EarlyStopping(monitor="val_accuracy", patience=15, restore_best_weights=True)])

loss, accuracy = model.evaluate(x_test, y_test)
baseline = LogisticRegression(max_iter=1000).fit(x_train, y_train).score(x_test, y_test)
print(f"epochs run: {len(history['loss'])}, test loss {loss:.4f}, test accuracy {accuracy:.3f} "
      f"(LogisticRegression {baseline:.3f})")
print("probabilities of the first five test samples:", model.predict(x_test[:5])[:, 0].round(3).tolist())
